import { useCallback, useEffect, useState } from 'preact/hooks';
import { call, type ApiError, type LogSink } from '../lib/api';
import type { Lang, T } from '../lib/i18n';
import { jobDefinition } from '../lib/pollJob';
import { createPoll } from '../lib/polls';
import type { Settings } from '../lib/settings';
import { deleteSimDevice, deviceRecordOf, FALLBACK_RECORD, listSimDevices, renameSimDevice, REFRESH_MS, type DeviceRecord, type SimDevice } from '../lib/sim';
import { pollable, viewForDevice } from '../lib/simPoll';
import { BannerView, ErrorLine } from './form';
import { SimCreateForm, transportLabel } from './SimCreateForm';
import { SimDeviceDetail } from './SimDeviceDetail';


interface Props {
  t: T;
  lang: Lang;
  log: LogSink;
  /** The id a new view gets; 0 when the page has no room for another view. */
  nextViewId: number;
  /** Adds the view (its job already made and running) and shows it. */
  onOpenView: (view: Settings) => void;
}

/** Devices Korvane simulates: they run in Korvane whether or not this page is open. */
export function SimulatorScreen({ t, lang, log, nextViewId, onOpenView }: Props) {
  const [devices, setDevices] = useState<SimDevice[] | null>(null);
  const [listError, setListError] = useState<ApiError | null>(null);
  const [record, setRecord] = useState<DeviceRecord>(FALLBACK_RECORD);
  const [open, setOpen] = useState<number | null>(null);
  const [banner, setBanner] = useState<{ error?: ApiError; warn?: string }>({});

  useEffect(() => {
    void call<unknown>('GET', '/openapi.json', undefined, { timeoutMs: 10000 }).then((o) => o.ok && setRecord(deviceRecordOf(o.data)));
  }, []);

  // the refreshes stay out of the request log: one a second would bury the user's own requests;
  // a hidden tab asks for nothing
  const refresh = useCallback(async () => {
    if (document.hidden) return;
    const o = await listSimDevices({ timeoutMs: 5000 });
    if (o.ok) {
      setDevices(o.data.devices);
      setListError(null);
    } else {
      setListError(o.error);
    }
  }, []);
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const pollDevice = async (d: SimDevice) => {
    const view = viewForDevice(d, nextViewId);
    if (!view) return;
    const def = jobDefinition(view, d.name);
    if (!def.ok) return;
    const o = await createPoll({ ...def.definition, running: true }, { timeoutMs: 10000, log });
    if (!o.ok) return setBanner({ error: o.error });
    onOpenView({ ...view, job: o.data.poll.id, polling: true });
  };

  const shown = open !== null ? devices?.find((d) => d.id === open) : undefined;

  return (
    <div class="sim-screen">
      <section class="panel" aria-labelledby="h-sim">
        <h2 id="h-sim">{t('sim_devices')}</h2>
        <p class="muted small">{t('sim_keep_running')}</p>
        {listError ? (
          <div class="banner error" role="alert">
            <ErrorLine e={listError} t={t} lang={lang} />
          </div>
        ) : null}
        {devices === null ? <p class="muted">…</p> : devices.length === 0 ? <p class="muted" id="sim-none">{t('sim_none')}</p> : null}
        {devices?.length ? (
          <div class="table-wrap short">
            <table class="data sim-devices" id="sim-devices">
              <thead>
                <tr>
                  <th scope="col">{t('sim_name')}</th>
                  <th scope="col">{t('sim_actions')}</th>
                  <th scope="col">{t('sim_state')}</th>
                  <th scope="col">{t('sim_transport')}</th>
                  <th scope="col">{t('sim_listen')}</th>
                  <th scope="col">{t('sim_units')}</th>
                  <th scope="col">{t('sim_requests')}</th>
                  <th scope="col">{t('sim_connections')}</th>
                </tr>
              </thead>
              <tbody>
                {devices.map((d) => (
                  <DeviceRow
                    key={d.id}
                    d={d}
                    t={t}
                    log={log}
                    open={open === d.id}
                    pollBlock={!pollable(d) ? t('sim_poll_no') : nextViewId === 0 ? t('sim_views_full') : null}
                    onOpen={() => setOpen(open === d.id ? null : d.id)}
                    onPoll={() => void pollDevice(d)}
                    onChanged={() => void refresh()}
                    onError={(error) => setBanner({ error })}
                  />
                ))}
              </tbody>
            </table>
          </div>
        ) : null}
        <BannerView b={banner} t={t} lang={lang} id="sim-banner" reveal />
      </section>
      {shown ? <SimDeviceDetail key={shown.id} device={shown} t={t} lang={lang} log={log} /> : null}
      <SimCreateForm
        t={t}
        lang={lang}
        log={log}
        record={record}
        onCreated={(d) => {
          setDevices((prev) => [...(prev ?? []).filter((x) => x.id !== d.id), d]);
          setOpen(d.id);
        }}
      />
    </div>
  );
}

interface RowProps {
  d: SimDevice;
  t: T;
  log: LogSink;
  open: boolean;
  /** Why a view cannot poll the device; null when it can. */
  pollBlock: string | null;
  onOpen: () => void;
  onPoll: () => void;
  onChanged: () => void;
  onError: (e: ApiError) => void;
}

function DeviceRow({ d, t, log, open, pollBlock, onOpen, onPoll, onChanged, onError }: RowProps) {
  const [name, setName] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const opts = { timeoutMs: 10000, log };
  const rename = async () => {
    if (name === null || name.trim() === '' || name === d.name) return setName(null);
    const o = await renameSimDevice(d.id, name.trim(), opts);
    if (!o.ok) return onError(o.error);
    setName(null);
    onChanged();
  };
  const remove = async () => {
    setConfirming(false);
    const o = await deleteSimDevice(d.id, opts);
    if (!o.ok) onError(o.error);
    onChanged();
  };
  const state = typeof d.state === 'string' ? d.state : t('sim_running');
  return (
    <tr data-sim={d.id} class={open ? 'selected' : ''}>
      <td>
        <input
          type="text"
          class="sim-rename"
          aria-label={t('sim_rename_label', { n: d.name })}
          maxLength={200}
          value={name ?? d.name}
          onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void rename();
            if (e.key === 'Escape') setName(null);
          }}
          onBlur={() => void rename()}
        />
      </td>
      <td>
        <div class="sim-actions">
        <button type="button" class="secondary small-button sim-open" aria-expanded={open} onClick={onOpen}>
          {open ? t('sim_close') : t('sim_open')}
        </button>
        <button type="button" class="secondary small-button sim-poll" disabled={pollBlock !== null} title={pollBlock ?? undefined} onClick={onPoll}>
          {t('sim_poll')}
        </button>
        {confirming ? (
          <span role="group" aria-label={t('sim_delete_confirm', { n: d.name })}>
            <span class="small">{t('sim_delete_confirm', { n: d.name })} </span>
            <button type="button" class="danger small-button sim-delete-yes" onClick={() => void remove()}>
              {t('sim_delete_yes')}
            </button>
            <button type="button" class="secondary small-button sim-delete-no" onClick={() => setConfirming(false)}>
              {t('sim_delete_no')}
            </button>
          </span>
        ) : (
          <button type="button" class="danger small-button sim-delete" onClick={() => setConfirming(true)}>
            {t('sim_delete')}
          </button>
        )}
        </div>
      </td>
      <td>{state}</td>
      <td>
        {transportLabel(t, d.transport)} · {d.framing.toUpperCase()}
      </td>
      <td class="mono">{d.listen || String(d.port ?? '')}</td>
      <td>{d.units.map((u) => u.unit).join(', ')}</td>
      <td class="num sim-requests">{d.requests}</td>
      <td class="num sim-connections">{d.connections}</td>
    </tr>
  );
}
