import { useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { Key, Lang, T } from '../lib/i18n';
import { createSimDevice, type DeviceDefinition, type DeviceRecord, type SimDevice } from '../lib/sim';
import { BannerView } from './form';
import { numberOr, SimCheck, SimSelect, SimText, useSimForm } from './simForm';

const SERIAL_MEMBERS = ['port', 'baudrate', 'parity', 'stopbits', 'bytesize'] as const;

/** "Modbus TCP" for "tcp"; a transport this client has no name for as the server names it. */
export function transportLabel(t: T, x: string): string {
  const key = `sim_tr_${x}` as Key;
  const s = t(key);
  return s === key ? x : s;
}

/** Unit IDs typed as "1, 2 5"; null when one is not a whole number. */
export function unitList(text: string): number[] | null {
  const parts = text.split(/[\s,;]+/).filter(Boolean);
  if (parts.length === 0 || parts.some((p) => !/^\d{1,3}$/.test(p))) return null;
  return parts.map(Number);
}

interface Props {
  t: T;
  lang: Lang;
  log: LogSink;
  record: DeviceRecord;
  onCreated: (d: SimDevice) => void;
}

/** A new simulated device: how it is reached and the units it answers. */
export function SimCreateForm({ t, lang, log, record, onCreated }: Props) {
  const form = useSimForm(
    { name: '', transport: record.transports[0] ?? 'tcp', listen: '127.0.0.1:5020', framing: 'mbap', units: '1', allow_network: 'false', port: '', baudrate: '9600', parity: 'N', stopbits: '1', bytesize: '8' },
    'sim',
  );
  const [busy, setBusy] = useState(false);
  const { v } = form;
  const serial = v.transport === 'serial';
  // serial framings are RTU and ASCII; MBAP belongs to the network
  const framings = record.framings.filter((f) => !serial || f !== 'mbap');

  const create = async () => {
    const units = unitList(v.units);
    if (!units) {
      form.fail({ status: 422, code: 'VALIDATION_ERROR', detail: `units: ${t('sim_units_hint')}` });
      return;
    }
    const body: DeviceDefinition = { transport: v.transport, framing: framings.includes(v.framing) ? v.framing : framings[0], units: units.map((unit) => ({ unit })) };
    if (v.name.trim()) body.name = v.name.trim();
    if (serial) {
      for (const k of SERIAL_MEMBERS) if (record.members.has(k)) body[k] = k === 'port' || k === 'parity' ? v[k].trim() : numberOr(v[k]);
    } else {
      body.listen = v.listen.trim();
      if (v.allow_network === 'true') body.allow_network = true;
    }
    setBusy(true);
    const o = await createSimDevice(body, { timeoutMs: 10000, log });
    setBusy(false);
    if (!o.ok) return form.fail(o.error);
    form.clear();
    form.set('name', '');
    onCreated(o.data.device);
  };

  return (
    <section class="panel sim-create" aria-labelledby="h-sim-create">
      <h2 id="h-sim-create">{t('sim_create')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <div class="grid3">
          <SimText form={form} k="name" label={t('sim_name')} />
          <SimSelect form={form} k="transport" label={t('sim_transport')} options={record.transports.map((x) => [x, transportLabel(t, x)] as const)} />
          <SimSelect form={form} k="framing" label={t('sim_framing')} options={framings.map((x) => [x, x.toUpperCase()] as const)} />
          {serial ? (
            <>
              {record.members.has('port') ? <SimText form={form} k="port" label={t('serial_port')} /> : null}
              {record.members.has('baudrate') ? <SimText form={form} k="baudrate" label={t('baudrate')} inputMode="numeric" /> : null}
              {record.members.has('parity') ? (
                <SimSelect form={form} k="parity" label={t('parity')} options={(['N', 'E', 'O'] as const).map((p) => [p, t(`parity_${p}`)] as const)} />
              ) : null}
              {record.members.has('stopbits') ? <SimText form={form} k="stopbits" label={t('stopbits')} inputMode="numeric" /> : null}
              {record.members.has('bytesize') ? <SimText form={form} k="bytesize" label={t('bytesize')} inputMode="numeric" /> : null}
            </>
          ) : (
            <SimText form={form} k="listen" label={t('sim_listen')} hint={t('sim_listen_hint')} />
          )}
          <SimText form={form} k="units" label={t('sim_units')} hint={t('sim_units_hint')} />
        </div>
        {serial ? null : <SimCheck form={form} k="allow_network" label={t('sim_allow_network')} />}
        <div class="actions">
          <button type="submit" id="sim-create" disabled={busy}>
            {t('sim_create_button')}
          </button>
        </div>
      </form>
      <BannerView b={form.banner} t={t} lang={lang} id="sim-create-banner" reveal />
    </section>
  );
}
