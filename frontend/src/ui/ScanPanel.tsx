// Which units answer on this view's device (a TCP address or the serial line), asked
// in chunks so progress shows and a stop takes effect between chunks; identification
// of a unit found; and for a serial device of unknown settings, the same scan with
// the line opened at each common speed and frame setting in turn.

import { useRef, useState } from 'preact/hooks';
import { connectRtu, readDeviceId, scanUnits, type ApiError, type DeviceIdCategory, type DeviceObject, type LogSink } from '../lib/api';
import { parseDecimal, parseInteger } from '../lib/parse';
import { clientTimeoutMs } from '../lib/request';
import { runSteps, settingLabel, sweepSettings, unitChunks, type LineSetting, type ScanHit } from '../lib/scan';
import { BannerView, ErrorLine, type Banner } from './form';
import type { RtuLine } from './useRtuLine';
import type { ViewForm } from './useViewForm';

interface Props {
  form: ViewForm;
  log: LogSink;
  rtu: RtuLine;
  /** Whether the server offers device identification. */
  deviceId: boolean;
}

interface Progress {
  done: number;
  total: number;
  /** Set while a sweep tries this setting. */
  setting?: string;
  state: 'running' | 'done' | 'stopped';
}

interface SweepResult {
  setting: LineSetting;
  hits: ScanHit[];
  error?: ApiError;
}

const CATEGORIES: DeviceIdCategory[] = ['basic', 'regular', 'extended'];

export function ScanPanel({ form, log, rtu, deviceId }: Props) {
  const { t, sfx, sRef } = form;
  const [first, setFirst] = useState('1');
  const [last, setLast] = useState('247');
  const [fn, setFn] = useState('3');
  const [address, setAddress] = useState('0');
  const [timeout, setTimeoutText] = useState('0.3');
  const [category, setCategory] = useState<DeviceIdCategory>('basic');
  const [progress, setProgress] = useState<Progress | null>(null);
  const [hits, setHits] = useState<ScanHit[]>([]);
  const [sweep, setSweep] = useState<SweepResult[] | null>(null);
  const [banner, setBanner] = useState<Banner>({});
  const [ident, setIdent] = useState<{ unit: number; objects?: DeviceObject[]; error?: ApiError; busy?: boolean } | null>(null);
  const stop = useRef(false);
  // closed, the panel renders no more than its title: polls re-render the view often
  const [open, setOpen] = useState(false);
  const running = progress?.state === 'running';
  const rtuView = form.s.transport === 'rtu';

  /** The scan settings as numbers, or null after saying what is wrong. */
  const settings = () => {
    const a = parseInteger(first), b = parseInteger(last), f = parseInteger(fn), ad = parseInteger(address), to = parseDecimal(timeout);
    if (!a.ok || !b.ok || a.value < 1 || b.value > 247 || a.value > b.value) {
      setBanner({ warn: t('scan_range') });
      return null;
    }
    if (!ad.ok || !to.ok || !f.ok) {
      setBanner({ warn: t('v_fix_fields') });
      return null;
    }
    return { first: a.value, last: b.value, fn: f.value, address: ad.value, timeout: to.value };
  };

  /** The device record of the view without its unit: the scan names units itself. */
  const device = () => {
    const d = form.build('device');
    if (!d) return null;
    const { unit: _u, keep_alive: _k, response_timeout: _r, ...rest } = d;
    return rest;
  };

  /** Scans first..last chunk by chunk; false when a chunk failed (the error is shown). */
  const scanRange = async (cfg: NonNullable<ReturnType<typeof settings>>, base: Record<string, unknown>, found: (h: ScanHit[]) => void, step: (n: number) => void) => {
    let error: ApiError | undefined;
    const result = await runSteps(
      unitChunks(cfg.first, cfg.last),
      async ([a, b]) => {
        const body = { ...base, first_unit: a, last_unit: b, function: cfg.fn, address: cfg.address, timeout: cfg.timeout };
        const limit = clientTimeoutMs(sRef.current) + (b - a + 1) * cfg.timeout * 1000;
        const o = await scanUnits(sRef.current.transport, body, { timeoutMs: limit, log });
        if (!o.ok) {
          error = o.error;
          return false;
        }
        found(Array.isArray(o.data.units) ? o.data.units : []);
        step(b - a + 1);
        return true;
      },
      () => stop.current,
    );
    return { result, error };
  };

  const startScan = async () => {
    const cfg = settings();
    const base = cfg && device();
    if (!cfg || !base) return;
    stop.current = false;
    setHits([]);
    setSweep(null);
    setIdent(null);
    setBanner({});
    const total = cfg.last - cfg.first + 1;
    let done = 0;
    setProgress({ done, total, state: 'running' });
    const { result, error } = await scanRange(
      cfg,
      base,
      (h) => setHits((prev) => [...prev, ...h]),
      (n) => {
        done += n;
        setProgress({ done, total, state: 'running' });
      },
    );
    setProgress({ done, total, state: result === 'stopped' ? 'stopped' : 'done' });
    if (error) setBanner({ error });
  };

  const startSweep = async () => {
    const cfg = settings();
    const port = sRef.current.serialPort.trim();
    const lineTimeout = parseDecimal(sRef.current.lineTimeout);
    if (!cfg) return;
    if (!port) return form.markField('serialPort', t('v_empty'));
    stop.current = false;
    setHits([]);
    setIdent(null);
    setBanner({});
    const all = sweepSettings();
    const results: SweepResult[] = [];
    setSweep([]);
    const perSetting = cfg.last - cfg.first + 1;
    let done = 0;
    const total = perSetting * all.length;
    const outcome = await runSteps(
      all,
      async (setting, i) => {
        setProgress({ done, total, setting: t('sweep_progress', { s: settingLabel(setting), i: i + 1, n: all.length }), state: 'running' });
        const body = { port, baudrate: setting.baudrate, parity: setting.parity, stopbits: setting.stopbits, bytesize: 8, timeout: lineTimeout.ok ? lineTimeout.value : 1 };
        const c = await connectRtu(body, { timeoutMs: clientTimeoutMs(sRef.current), log });
        if (!c.ok) {
          // a port may refuse a setting (a virtual port refuses parity): note it and go on
          results.push({ setting, hits: [], error: c.error });
        } else {
          const found: ScanHit[] = [];
          const r = await scanRange(cfg, {}, (h) => found.push(...h), (n) => {
            done += n;
            setProgress({ done, total, setting: t('sweep_progress', { s: settingLabel(setting), i: i + 1, n: all.length }), state: 'running' });
          });
          results.push({ setting, hits: found, error: r.error });
        }
        done = perSetting * (i + 1);
        setSweep([...results]);
        return true;
      },
      () => stop.current,
    );
    setProgress({ done, total, state: outcome === 'stopped' ? 'stopped' : 'done' });
    setBanner({ message: t('sweep_done', { n: results.filter((r) => r.hits.length > 0).length }) });
    // the line stays open at the last setting tried; the device panel shows which
    await rtu.refreshStatus(true);
  };

  const connectWith = async (s: LineSetting) => {
    const lineTimeout = parseDecimal(sRef.current.lineTimeout);
    const body = { port: sRef.current.serialPort.trim(), baudrate: s.baudrate, parity: s.parity, stopbits: s.stopbits, bytesize: 8, timeout: lineTimeout.ok ? lineTimeout.value : 1 };
    const c = await connectRtu(body, { timeoutMs: clientTimeoutMs(sRef.current), log });
    setBanner(c.ok ? { message: c.data.message } : { error: c.error });
    await rtu.refreshStatus(true);
  };

  const identify = async (unit: number) => {
    const d = form.build('device');
    if (!d) return;
    setIdent({ unit, busy: true });
    const o = await readDeviceId(sRef.current.transport, { ...d, unit }, category, { timeoutMs: clientTimeoutMs(sRef.current), log });
    setIdent(o.ok ? { unit, objects: Array.isArray(o.data.objects) ? o.data.objects : [] } : { unit, error: o.error });
  };

  const field = (id: string, label: string, value: string, set: (v: string) => void, mode: 'numeric' | 'decimal' = 'numeric') => (
    <div class="field">
      <label for={id + sfx}>{label}</label>
      <input id={id + sfx} type="text" inputMode={mode} value={value} disabled={running} onInput={(e) => set((e.currentTarget as HTMLInputElement).value)} />
    </div>
  );

  return (
    <details class="panel scan" id={'scan' + sfx} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>
        <h2>{t('scan')}</h2>
      </summary>
      {open || running ? body() : null}
    </details>
  );

  function body() {
    return (
      <>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (!running) void startScan();
          }}
        >
          <div class="grid2">
            {field('scan-first', t('scan_first'), first, setFirst)}
            {field('scan-last', t('scan_last'), last, setLast)}
            <div class="field">
              <label for={'scan-fn' + sfx}>{t('scan_fn')}</label>
              <select id={'scan-fn' + sfx} value={fn} disabled={running} onChange={(e) => setFn((e.currentTarget as HTMLSelectElement).value)}>
                {(['coils', 'discrete', 'holding', 'input'] as const).map((f, i) => (
                  <option key={f} value={String(i + 1)}>
                    {t(`fn_${f}`)}
                  </option>
                ))}
              </select>
            </div>
            {field('scan-address', t('scan_address'), address, setAddress)}
            {field('scan-timeout', t('scan_timeout'), timeout, setTimeoutText, 'decimal')}
          </div>
          <div class="actions">
            <button type="submit" id={'scan-start' + sfx} disabled={running || (rtuView && rtu.line.state !== 'connected')}>
              {t('scan_start')}
            </button>
            {rtuView ? (
              <button type="button" class="secondary" id={'sweep-start' + sfx} disabled={running} title={t('sweep_hint')} onClick={() => void startSweep()}>
                {t('sweep')}
              </button>
            ) : null}
            <button type="button" class="danger" id={'scan-stop' + sfx} disabled={!running} onClick={() => (stop.current = true)}>
              {t('scan_stop')}
            </button>
          </div>
        </form>
        {progress ? (
          <div class="scan-progress" id={'scan-progress' + sfx} role="status">
            <progress max={progress.total} value={progress.done} />
            <span>
              {progress.setting && progress.state === 'running' ? progress.setting + ' · ' : ''}
              {t(progress.state === 'stopped' ? 'scan_stopped' : 'scan_progress', { done: progress.done, total: progress.total })}
            </span>
          </div>
        ) : null}
        <BannerView b={banner} t={t} lang={form.lang} id={'scan-banner' + sfx} />
        {sweep ? (
          <ul class="sweep-results" id={'sweep-results' + sfx}>
            {sweep.map((r) => (
              <li key={settingLabel(r.setting)} class={r.hits.length ? 'hit' : 'muted'}>
                {r.error && !r.hits.length ? (
                  <>
                    {settingLabel(r.setting)}: <ErrorLine e={r.error} t={t} lang={form.lang} />
                  </>
                ) : r.hits.length ? (
                  <>
                    {t('sweep_hit', { s: settingLabel(r.setting), u: r.hits.map((h) => h.unit).join(', ') })}{' '}
                    <button type="button" class="secondary small-button" disabled={running} onClick={() => void connectWith(r.setting)}>
                      {t('sweep_use')}
                    </button>
                  </>
                ) : (
                  `${settingLabel(r.setting)}: –`
                )}
              </li>
            ))}
          </ul>
        ) : progress && progress.state !== 'running' && hits.length === 0 && !banner.error ? (
          <p class="muted" id={'scan-none' + sfx}>{t('scan_none')}</p>
        ) : null}
        {hits.length > 0 ? (
          <>
            <p class="muted">{t('scan_found', { n: hits.length })}</p>
            {deviceId ? (
              <div class="field inline">
                <label for={'id-category' + sfx}>{t('id_category')}</label>
                <select id={'id-category' + sfx} value={category} onChange={(e) => setCategory((e.currentTarget as HTMLSelectElement).value as DeviceIdCategory)}>
                  {CATEGORIES.map((c) => (
                    <option key={c} value={c}>
                      {c}
                    </option>
                  ))}
                </select>
              </div>
            ) : null}
            <table class="data scan-hits" id={'scan-hits' + sfx}>
              <tbody>
                {hits.map((h) => (
                  <tr key={h.unit} data-unit={h.unit}>
                    <td class="num">{h.unit}</td>
                    <td>{h.answer === 'exception' ? t('scan_exception', { c: h.exception_code ?? '?' }) : t('scan_data')}</td>
                    <td>
                      <button type="button" class="secondary small-button" onClick={() => form.set('unit', String(h.unit))}>
                        {t('scan_use')}
                      </button>{' '}
                      {deviceId ? (
                        <button type="button" class="secondary small-button" id={`identify-${h.unit}${sfx}`} disabled={ident?.busy} onClick={() => void identify(h.unit)}>
                          {t('scan_identify')}
                        </button>
                      ) : null}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        ) : null}
        {ident && !ident.busy ? (
          <div class="device-id" id={'device-id' + sfx}>
            <h3 class="sub">
              {t('scan_identify')}: unit {ident.unit}
            </h3>
            {ident.error ? (
              <ErrorLine e={ident.error} t={t} lang={form.lang} />
            ) : ident.objects && ident.objects.length ? (
              <table class="data">
                <tbody>
                  {ident.objects.map((o) => (
                    <tr key={o.id}>
                      <td class="num">{'0x' + o.id.toString(16).toUpperCase().padStart(2, '0')}</td>
                      <td>{o.name}</td>
                      <td>{o.value}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : (
              <p class="muted">{t('id_none')}</p>
            )}
          </div>
        ) : null}
      </>
    );
  }
}
