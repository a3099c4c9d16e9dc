import { useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { Lang, T } from '../lib/i18n';
import { addSimFault, deleteSimFault, FAULT_KINDS, type FaultDefinition, type SimDevice, type SimFault } from '../lib/sim';
import { BannerView } from './form';
import { numberOr, SimCheck, SimSelect, SimText, useSimForm } from './simForm';

interface Props {
  device: SimDevice;
  list: SimFault[];
  t: T;
  lang: Lang;
  log: LogSink;
  onChanged: () => void;
}

/** Where a fault acts: its unit, function and address filters, "any" for those left out. */
function filterText(f: SimFault, t: T): string {
  const parts = [
    f.unit == null ? null : t('sim_unit_short', { u: f.unit }),
    f.function == null ? null : t('sim_fn_short', { f: f.function }),
    f.address == null ? null : (f.count ?? 1) > 1 ? `${f.address}..${f.address + (f.count ?? 1) - 1}` : String(f.address),
  ].filter(Boolean);
  return parts.length ? parts.join(' · ') : t('sim_any_request');
}

/** How a fault's kind is tuned: the exception code, the delay. */
function kindText(f: SimFault, t: T): string {
  if (f.kind === 'exception') return t('sim_code_n', { c: f.code ?? 4 });
  if (f.kind === 'delay') return `${f.random_delay ? '≤ ' : ''}${f.delay_ms} ms`;
  if (f.kind === 'trickle') return t('sim_per_byte', { ms: f.delay_ms ?? 0 });
  return '';
}

/** A device that misbehaves on purpose: what it does, to which requests, how often. */
export function SimFaults({ device, list, t, lang, log, onChanged }: Props) {
  const form = useSimForm(
    { kind: 'exception', unit: '', function: '', address: '', count: '1', probability: '1', every: '0', code: '2', delay_ms: '1000', random_delay: 'false' },
    'fault',
  );
  const [busy, setBusy] = useState(false);
  const opts = { timeoutMs: 10000, log };
  const { v } = form;
  const delays = v.kind === 'delay' || v.kind === 'trickle';

  const add = async () => {
    const body: Record<string, unknown> = { kind: v.kind, count: numberOr(v.count), probability: numberOr(v.probability), every: numberOr(v.every) };
    for (const k of ['unit', 'function', 'address'] as const) {
      const n = numberOr(v[k]);
      if (n !== undefined) body[k] = n;
    }
    if (v.kind === 'exception') body.code = numberOr(v.code);
    if (delays) body.delay_ms = numberOr(v.delay_ms);
    if (v.kind === 'delay') body.random_delay = v.random_delay === 'true';
    setBusy(true);
    const o = await addSimFault(device.id, body as unknown as FaultDefinition, opts);
    setBusy(false);
    if (!o.ok) return form.fail(o.error);
    form.clear();
    onChanged();
  };
  const remove = async (f: SimFault) => {
    const o = await deleteSimFault(device.id, f.id, opts);
    if (!o.ok) form.setBanner({ error: o.error });
    onChanged();
  };

  return (
    <section class="panel sim-faults" aria-labelledby="h-sim-faults">
      <h3 id="h-sim-faults" class="sub">
        {t('sim_faults')}
      </h3>
      {list.length === 0 ? (
        <p class="muted small">{t('sim_faults_none')}</p>
      ) : (
        <div class="table-wrap short">
          <table class="data" id="sim-faults">
            <thead>
              <tr>
                <th scope="col">{t('sim_kind')}</th>
                <th scope="col">{t('sim_where')}</th>
                <th scope="col">{t('sim_how_often')}</th>
                <th scope="col">{t('sim_fired')}</th>
                <th scope="col">{t('sim_actions')}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((f) => (
                <tr key={f.id} data-fault={f.id}>
                  <td>
                    {t(`sim_fault_${f.kind}` as const)} {kindText(f, t)}
                  </td>
                  <td>{filterText(f, t)}</td>
                  <td>{f.every ? t('sim_every_n', { n: f.every }) : `${Math.round((f.probability ?? 1) * 1000) / 10} %`}</td>
                  <td class="num">
                    {f.fired} / {f.taken}
                  </td>
                  <td>
                    <button type="button" class="danger small-button" aria-label={t('sim_remove_fault', { n: f.id })} onClick={() => void remove(f)}>
                      {t('sim_remove')}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <form
        aria-label={t('sim_add_fault')}
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <div class="grid3">
          <SimSelect form={form} k="kind" label={t('sim_kind')} options={FAULT_KINDS.map((k) => [k, t(`sim_fault_${k}` as const)] as const)} />
          <SimText form={form} k="unit" label={t('sim_only_unit')} inputMode="numeric" hint={t('sim_blank_any')} />
          <SimText form={form} k="function" label={t('sim_only_function')} inputMode="numeric" hint={t('sim_blank_any')} />
          <SimText form={form} k="address" label={t('sim_only_address')} inputMode="numeric" hint={t('sim_blank_any')} />
          <SimText form={form} k="count" label={t('sim_addresses')} inputMode="numeric" />
          <SimText form={form} k="probability" label={t('sim_probability')} inputMode="decimal" hint="0..1" />
          <SimText form={form} k="every" label={t('sim_every')} inputMode="numeric" hint={t('sim_every_hint')} />
          {v.kind === 'exception' ? <SimText form={form} k="code" label={t('sim_code')} inputMode="numeric" hint={t('sim_code_hint')} /> : null}
          {delays ? <SimText form={form} k="delay_ms" label={v.kind === 'trickle' ? t('sim_byte_pause') : t('sim_delay')} inputMode="numeric" /> : null}
        </div>
        {v.kind === 'delay' ? <SimCheck form={form} k="random_delay" label={t('sim_random_delay')} /> : null}
        <div class="actions">
          <button type="submit" id="fault-add" disabled={busy}>
            {t('sim_add_fault')}
          </button>
        </div>
      </form>
      <BannerView b={form.banner} t={t} lang={lang} id="fault-banner" />
    </section>
  );
}
