import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { memo } from 'preact/compat';
import type { JSX } from 'preact';
import {
  API_BASE,
  call,
  lineState,
  readRoute,
  readValues,
  writeRoute,
  type ApiError,
  type BitsAnswer,
  type HealthAnswer,
  type LineState,
  type LogSink,
  type MessageAnswer,
  type PortRecord,
  type PortsAnswer,
  type RegistersAnswer,
  type RtuParams,
  type RtuStatusAnswer,
  type WriteAnswer,
} from '../lib/api';
import { translator, type Key, type T } from '../lib/i18n';
import { parseDecimal, parseFieldErrors, parseInteger, parseRegisterValue } from '../lib/parse';
import { createPoller } from '../lib/poller';
import { loadSettings, saveSettings, type Settings } from '../lib/settings';
import { MAX_TREND_SERIES, TrendStore } from '../lib/trend';
import { LogPanel, type LogEntry } from './LogPanel';
import { ResultPanel, type ReadResult } from './ResultPanel';
import { TrendPanel } from './TrendPanel';
import { clock } from './download';

type FieldErrors = Partial<Record<keyof Settings, string>>;

interface Banner {
  error?: ApiError;
  /** A problem found before sending. */
  warn?: string;
  message?: string;
}

const LOG_LIMIT = 500;
const LOG_FLUSH_MS = 250;
const BAUD_RATES = ['1200', '2400', '4800', '9600', '19200', '38400', '57600', '115200'];

/** Which form field an API member of a failed request belongs to. */
function fieldOf(member: string, context: 'read' | 'write' | 'connect', transport: Settings['transport']): keyof Settings | null {
  switch (member) {
    case 'host':
      return 'host';
    case 'port':
      return transport === 'tcp' ? 'tcpPort' : 'serialPort';
    case 'unit':
      return 'unit';
    case 'address':
      return context === 'write' ? 'writeAddress' : 'address';
    case 'count':
      return 'count';
    case 'value':
      return 'writeValue';
    case 'connect_timeout':
    case 'response_timeout':
      return 'connectTimeout';
    case 'timeout':
      return 'lineTimeout';
    case 'baudrate':
    case 'parity':
    case 'stopbits':
    case 'bytesize':
      return member;
    case 'byte_order':
      return 'byteOrder';
    case 'word_swap':
      return 'wordSwap';
    default:
      return null;
  }
}

/** Seconds of the time-out field as sent, or the record's default when unreadable. */
function seconds(text: string, fallback: number): number {
  const p = parseDecimal(text);
  return p.ok ? p.value : fallback;
}

export function App() {
  const [s, setS] = useState<Settings>(() => loadSettings());
  const t: T = useMemo(() => translator(s.lang), [s.lang]);
  const [health, setHealth] = useState<{ version?: string; down?: boolean }>({});
  const [ports, setPorts] = useState<PortRecord[]>([]);
  const [portsError, setPortsError] = useState<ApiError | null>(null);
  const [rtu, setRtu] = useState<{ state: LineState; params: Partial<RtuParams>; lostAt?: Date }>({ state: 'disconnected', params: {} });
  const [errs, setErrs] = useState<FieldErrors>({});
  const [deviceBanner, setDeviceBanner] = useState<Banner>({});
  const [readBanner, setReadBanner] = useState<Banner>({});
  const [writeBanner, setWriteBanner] = useState<Banner>({});
  const [result, setResult] = useState<ReadResult | null>(null);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [polling, setPolling] = useState(false);
  const [pollStats, setPollStats] = useState({ n: 0, e: 0 });
  const [busy, setBusy] = useState<'' | 'read' | 'write' | 'connect' | 'ports'>('');
  const [trendTick, setTrendTick] = useState(0);
  const trendStore = useRef(new TrendStore(600)).current;
  const logSeq = useRef(0);

  // the latest settings for callbacks that outlive a render (the poller)
  const sRef = useRef(s);
  sRef.current = s;

  useEffect(() => saveSettings(s), [s]);
  useEffect(() => {
    document.documentElement.lang = s.lang;
    document.title = t('app_title');
  }, [s.lang, t]);

  const set = useCallback(<K extends keyof Settings>(key: K, value: Settings[K]) => {
    setS((prev) => ({ ...prev, [key]: value }));
    setErrs((prev) => (prev[key] ? { ...prev, [key]: undefined } : prev));
  }, []);

  // Log entries reach the table in batches, at most four times a second: while
  // polling fast the log then costs a fraction of a frame per poll, not a frame each.
  const pendingLog = useRef<LogEntry[]>([]);
  const logFlush = useRef<{ timer: ReturnType<typeof setTimeout> | null; last: number }>({ timer: null, last: 0 });
  const logSink: LogSink = useCallback((e) => {
    pendingLog.current.push({ ...e, id: ++logSeq.current });
    const f = logFlush.current;
    if (f.timer !== null) return;
    const wait = Math.max(0, f.last + LOG_FLUSH_MS - performance.now());
    f.timer = setTimeout(() => {
      f.timer = null;
      f.last = performance.now();
      const batch = pendingLog.current;
      pendingLog.current = [];
      setLog((prev) => {
        const next = prev.concat(batch);
        return next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
      });
    }, wait);
  }, []);
  useEffect(() => () => {
    if (logFlush.current.timer !== null) clearTimeout(logFlush.current.timer);
  }, []);
  const logRef = useRef(log);
  logRef.current = log;
  const allLog = useCallback(() => logRef.current.concat(pendingLog.current), []);

  // ---------------------------------------------------------------- server, ports, RTU status

  useEffect(() => {
    void call<HealthAnswer>('GET', '/api/healthz', undefined, { timeoutMs: 5000, log: logSink }).then((o) =>
      setHealth(o.ok ? { version: o.data.version } : { down: true }),
    );
  }, [logSink]);

  const refreshStatus = useCallback(async (logIt: boolean) => {
    const o = await call<RtuStatusAnswer>('GET', '/api/rtu/status', undefined, { timeoutMs: 10000, log: logIt ? logSink : undefined });
    if (!o.ok) return;
    const state = lineState(o.data.status);
    const params = o.data.status?.params ?? {};
    // remember the moment the line was first seen lost, until it is connected again
    setRtu((prev) => ({ state, params, lostAt: state !== 'lost' ? undefined : prev.state === 'lost' && prev.lostAt ? prev.lostAt : new Date() }));
    // an earlier "connected" message no longer holds once the line is gone
    if (state === 'lost') setDeviceBanner((b) => (b.message ? {} : b));
  }, [logSink]);

  const refreshPorts = useCallback(async () => {
    setBusy('ports');
    const o = await call<PortsAnswer>('GET', '/api/rtu/ports', undefined, { timeoutMs: 10000, log: logSink });
    setBusy('');
    if (o.ok) {
      const list = o.data.ports ?? [];
      setPorts(list);
      setPortsError(null);
      // an empty port field takes the first port found; a typed one is left alone
      if (!sRef.current.serialPort.trim() && list.length > 0) setS((prev) => ({ ...prev, serialPort: list[0].device }));
    } else {
      setPortsError(o.error);
    }
  }, [logSink]);

  useEffect(() => {
    if (s.transport !== 'rtu') return;
    void refreshPorts();
    void refreshStatus(true);
    // follow the line state: a lost line shows without the user asking
    const id = setInterval(() => void refreshStatus(false), 2000);
    return () => clearInterval(id);
  }, [s.transport, refreshPorts, refreshStatus]);

  // ---------------------------------------------------------------- building requests

  /** Reads the numeric fields the request needs; marks unreadable ones and returns null. */
  const collect = (context: 'read' | 'write' | 'connect'): Record<string, unknown> | null => {
    const cur = sRef.current;
    const bad: FieldErrors = {};
    const int = (key: keyof Settings): number => {
      const p = parseInteger(String(cur[key]));
      if (!p.ok) bad[key] = t('v_integer');
      return p.ok ? p.value : 0;
    };
    const dec = (key: keyof Settings): number => {
      const p = parseDecimal(String(cur[key]));
      if (!p.ok) bad[key] = t('v_decimal');
      return p.ok ? p.value : 0;
    };
    let body: Record<string, unknown>;
    if (context === 'connect') {
      body = {
        port: cur.serialPort.trim(),
        baudrate: int('baudrate'),
        parity: cur.parity,
        stopbits: int('stopbits'),
        bytesize: int('bytesize'),
        timeout: dec('lineTimeout'),
      };
    } else {
      const device: Record<string, unknown> =
        cur.transport === 'tcp'
          ? {
              host: cur.host.trim(),
              port: int('tcpPort'),
              unit: int('unit'),
            }
          : { unit: int('unit') };
      if (context === 'read') {
        body = { ...device, address: int('address'), count: int('count') };
      } else {
        const v = parseRegisterValue(cur.writeValue);
        if (!v.ok) bad.writeValue = t(`v_${v.reason}` as Key);
        body = { ...device, address: int('writeAddress'), value: v.ok ? v.value : 0 };
      }
      if (cur.transport === 'tcp') {
        const ct = dec('connectTimeout');
        // response_timeout is checked by the server but changes nothing; send the same limit
        body.connect_timeout = ct;
        body.response_timeout = ct;
      } else {
        body.timeout = dec('lineTimeout');
      }
      body.byte_order = cur.byteOrder;
      body.word_swap = cur.wordSwap;
    }
    if (Object.keys(bad).length > 0) {
      setErrs((prev) => ({ ...prev, ...bad }));
      return null;
    }
    return body;
  };

  /** Spreads a 422's field errors over the form; the rest stays in the banner. */
  const showError = (e: ApiError, context: 'read' | 'write' | 'connect', banner: (b: Banner) => void) => {
    if (e.status === 422) {
      const fields = parseFieldErrors(e.detail);
      const marked: FieldErrors = {};
      for (const [member, reason] of fields) {
        const f = member ? fieldOf(member, context, sRef.current.transport) : null;
        if (f) marked[f] = marked[f] ? `${marked[f]}; ${member}: ${reason}` : `${member}: ${reason}`;
      }
      setErrs((prev) => ({ ...prev, ...marked }));
    }
    banner({ error: e });
  };

  const clientTimeoutMs = (): number => {
    const cur = sRef.current;
    const limit = cur.transport === 'tcp' ? seconds(cur.connectTimeout, 3) : seconds(cur.lineTimeout, 3);
    // two attempts, each waiting for the connection and the reply, plus slack
    return Math.min(Math.max(limit, 0.5) * 4 + 5, 130) * 1000;
  };

  // ---------------------------------------------------------------- read and poll

  const doRead = useCallback(async (fromPoll: boolean): Promise<boolean> => {
    const cur = sRef.current;
    const body = collect('read');
    if (!body) {
      setReadBanner({ warn: t('v_fix_fields') });
      return false;
    }
    if (!fromPoll) setBusy('read');
    const route = readRoute(cur.transport, cur.fn);
    const o = await call<RegistersAnswer | BitsAnswer>('POST', route, body, { timeoutMs: clientTimeoutMs(), log: logSink });
    if (!fromPoll) setBusy('');
    if (o.ok) {
      const values = readValues(o.data);
      const now = Date.now();
      const res: ReadResult = {
        fn: cur.fn,
        transport: cur.transport,
        address: body.address as number,
        values,
        byteOrder: cur.byteOrder,
        wordSwap: cur.wordSwap,
        at: new Date(now),
        ms: o.ms,
      };
      setResult(res);
      setReadBanner({});
      if (fromPoll && (cur.fn === 'holding' || cur.fn === 'input')) {
        for (const a of cur.trend) {
          const i = a - res.address;
          if (i >= 0 && i < values.length) trendStore.add(a, now, values[i] as number);
        }
        setTrendTick((x) => x + 1);
      }
      return true;
    }
    showError(o.error, 'read', setReadBanner);
    if (cur.transport === 'rtu' && (o.error.status === 503 || o.error.status === 504)) void refreshStatus(false);
    return false;
  }, [logSink, t, refreshStatus]);

  const poller = useRef<ReturnType<typeof createPoller> | null>(null);
  if (!poller.current) {
    poller.current = createPoller(async () => {
      const ok = await pollTask.current();
      setPollStats((p) => ({ n: p.n + 1, e: p.e + (ok ? 0 : 1) }));
    });
  }
  const pollTask = useRef(() => doRead(true));
  pollTask.current = () => doRead(true);

  const intervalMs = (): number | null => {
    const p = parseInteger(sRef.current.interval);
    return p.ok && p.value >= 100 ? p.value : null;
  };

  const startPolling = () => {
    const ms = intervalMs();
    if (ms === null) {
      setErrs((prev) => ({ ...prev, interval: t('v_interval') }));
      return;
    }
    trendStore.clear();
    setTrendTick((x) => x + 1);
    setPollStats({ n: 0, e: 0 });
    setPolling(true);
    poller.current!.start(ms);
  };
  const stopPolling = () => {
    poller.current!.stop();
    setPolling(false);
  };
  useEffect(() => () => poller.current?.stop(), []);
  useEffect(() => {
    const ms = intervalMs();
    if (ms !== null) poller.current!.setInterval(ms);
  }, [s.interval]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && poller.current?.running) {
        poller.current.stop();
        setPolling(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // ---------------------------------------------------------------- write

  const doWrite = async () => {
    const cur = sRef.current;
    const body = collect('write');
    if (!body) {
      setWriteBanner({ warn: t('v_fix_fields') });
      return;
    }
    setBusy('write');
    const o = await call<WriteAnswer>('POST', writeRoute(cur.transport), body, { timeoutMs: clientTimeoutMs(), log: logSink });
    setBusy('');
    if (o.ok) setWriteBanner({ message: t('written', { v: body.value as number, a: body.address as number }) });
    else {
      showError(o.error, 'write', setWriteBanner);
      if (cur.transport === 'rtu') void refreshStatus(false);
    }
  };

  // ---------------------------------------------------------------- RTU connect

  const doConnect = async () => {
    const body = collect('connect');
    if (!body) {
      setDeviceBanner({ warn: t('v_fix_fields') });
      return;
    }
    setBusy('connect');
    const o = await call<MessageAnswer>('POST', '/api/rtu/connect', body, { timeoutMs: clientTimeoutMs(), log: logSink });
    setBusy('');
    if (o.ok) setDeviceBanner({ message: o.data.message });
    else showError(o.error, 'connect', setDeviceBanner);
    await refreshStatus(true);
  };

  const doDisconnect = async () => {
    setBusy('connect');
    const o = await call<MessageAnswer>('POST', '/api/rtu/disconnect', {}, { timeoutMs: clientTimeoutMs(), log: logSink });
    setBusy('');
    if (o.ok) setDeviceBanner({ message: o.data.message });
    else setDeviceBanner({ error: o.error });
    await refreshStatus(true);
  };

  // ---------------------------------------------------------------- trend selection

  const toggleTrend = useCallback((address: number) => {
    setS((prev) => {
      const has = prev.trend.includes(address);
      if (!has && prev.trend.length >= MAX_TREND_SERIES) return prev;
      const trend = has ? prev.trend.filter((a) => a !== address) : [...prev.trend, address].sort((a, b) => a - b);
      trendStore.keep(trend);
      return { ...prev, trend };
    });
  }, [trendStore]);

  // ---------------------------------------------------------------- view

  const field = (key: keyof Settings, label: Key, input: JSX.Element, hint?: string) => (
    <div class={'field' + (errs[key] ? ' invalid' : '')}>
      <label for={`f-${key}`}>{t(label)}</label>
      {input}
      {errs[key] ? (
        <div class="field-error" id={`e-${key}`} role="alert" data-field={key}>
          {errs[key]}
        </div>
      ) : hint ? (
        <div class="field-hint">{hint}</div>
      ) : null}
    </div>
  );

  const text = (key: keyof Settings, label: Key, opts: { inputMode?: 'numeric' | 'decimal' | 'text'; list?: string; hint?: string; width?: string } = {}) =>
    field(
      key,
      label,
      <input
        id={`f-${key}`}
        name={key}
        type="text"
        inputMode={opts.inputMode}
        list={opts.list}
        autocomplete="off"
        spellcheck={false}
        value={String(s[key])}
        aria-invalid={errs[key] ? 'true' : undefined}
        aria-describedby={errs[key] ? `e-${key}` : undefined}
        onInput={(e) => set(key, (e.currentTarget as HTMLInputElement).value as Settings[typeof key])}
      />,
      opts.hint,
    );

  const select = (key: keyof Settings, label: Key, options: [string, string][]) =>
    field(
      key,
      label,
      <select
        id={`f-${key}`}
        name={key}
        value={String(s[key])}
        aria-invalid={errs[key] ? 'true' : undefined}
        onChange={(e) => set(key, (e.currentTarget as HTMLSelectElement).value as Settings[typeof key])}
      >
        {options.map(([v, l]) => (
          <option value={v} key={v}>
            {l}
          </option>
        ))}
      </select>,
    );

  const isRegisters = s.fn === 'holding' || s.fn === 'input';
  const rtuBadge = rtu.state === 'connected' ? 'st_connected' : rtu.state === 'lost' ? 'st_lost' : 'st_disconnected';

  return (
    <div class="app">
      <header class="top">
        <h1>Korvane</h1>
        <span class={'badge ' + (health.down ? 'bad' : health.version ? 'good' : '')} id="server-badge">
          {t('server')}: {health.down ? t('server_down') : health.version ?? '…'}
        </span>
        <a class="api-link" href={API_BASE + '/openapi.json'} target="_blank" rel="noopener">
          {t('api_description')}
        </a>
        <div class="lang" role="group" aria-label={t('language')}>
          {(['ru', 'en'] as const).map((l) => (
            <button type="button" key={l} class={s.lang === l ? 'on' : ''} aria-pressed={s.lang === l} onClick={() => set('lang', l)}>
              {l.toUpperCase()}
            </button>
          ))}
        </div>
      </header>

      <main class="layout">
        <div class="controls">
          <section class="panel device" aria-labelledby="h-device">
            <h2 id="h-device">{t('device')}</h2>
            <div class="segmented" role="radiogroup" aria-label={t('transport')}>
              {(['tcp', 'rtu'] as const).map((tr) => (
                <label key={tr} class={s.transport === tr ? 'on' : ''}>
                  <input
                    type="radio"
                    name="transport"
                    value={tr}
                    checked={s.transport === tr}
                    onChange={() => {
                      if (poller.current?.running) stopPolling();
                      setErrs({});
                      setReadBanner({});
                      setWriteBanner({});
                      setDeviceBanner({});
                      set('transport', tr);
                    }}
                  />
                  {t(tr)}
                </label>
              ))}
            </div>
            {s.transport === 'tcp' ? (
              <div class="grid2">
                {text('host', 'host')}
                {text('tcpPort', 'tcp_port', { inputMode: 'numeric' })}
                {text('unit', 'unit', { inputMode: 'numeric', hint: '0..247' })}
                {text('connectTimeout', 'connect_timeout', { inputMode: 'decimal', hint: '0.5..30' })}
              </div>
            ) : (
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  void doConnect();
                }}
              >
                <div class="port-row">
                  {text('serialPort', 'serial_port', { list: 'port-list' })}
                  <button type="button" class="secondary" onClick={() => void refreshPorts()} disabled={busy === 'ports'} id="refresh-ports">
                    ↻ {t('refresh_ports')}
                  </button>
                </div>
                <datalist id="port-list">
                  {ports.map((p) => (
                    <option value={p.device} key={p.device}>
                      {p.description}
                    </option>
                  ))}
                </datalist>
                <div class="ports-info" id="ports-info">
                  {portsError ? (
                    <ErrorLine e={portsError} t={t} />
                  ) : (
                    <span>
                      {t('ports_found', { n: ports.length })}
                      {ports.length > 0 ? ': ' + ports.map((p) => `${p.device} (${p.description})`).join(', ') : ''}
                    </span>
                  )}
                </div>
                <div class="grid3">
                  {select('baudrate', 'baudrate', (BAUD_RATES.includes(s.baudrate) ? BAUD_RATES : [s.baudrate, ...BAUD_RATES]).map((b) => [b, b]))}
                  {select('parity', 'parity', [
                    ['N', t('parity_N')],
                    ['E', t('parity_E')],
                    ['O', t('parity_O')],
                  ])}
                  {select('stopbits', 'stopbits', [
                    ['1', '1'],
                    ['2', '2'],
                  ])}
                  {select('bytesize', 'bytesize', [
                    ['8', '8'],
                    ['7', '7'],
                  ])}
                  {text('lineTimeout', 'line_timeout', { inputMode: 'decimal', hint: '0.5..30' })}
                  {text('unit', 'unit', { inputMode: 'numeric', hint: '1..247' })}
                </div>
                <div class="actions">
                  <button type="submit" id="rtu-connect" disabled={busy === 'connect'}>
                    {t('connect')}
                  </button>
                  <button type="button" class="secondary" id="rtu-disconnect" disabled={busy === 'connect'} onClick={() => void doDisconnect()}>
                    {t('disconnect')}
                  </button>
                  <span data-state={rtu.state} class={'badge ' + (rtu.state === 'connected' ? 'good' : rtu.state === 'lost' ? 'bad' : '')} id="rtu-status" role="status">
                    {rtu.state === 'lost' && rtu.lostAt ? t('st_lost_at', { t: clock(rtu.lostAt) }) : t(rtuBadge)}
                    {rtu.params.port ? ` · ${rtu.params.port} ${rtu.params.baudrate ?? ''} ${rtu.params.bytesize ?? ''}${rtu.params.parity ?? ''}${rtu.params.stopbits ?? ''}` : ''}
                  </span>
                </div>
              </form>
            )}
            <BannerView b={deviceBanner} t={t} id="device-banner" />
          </section>

          <section class="panel read" aria-labelledby="h-read">
            <h2 id="h-read">{t('read')}</h2>
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void doRead(false);
              }}
            >
              {select('fn', 'function', [
                ['coils', t('fn_coils')],
                ['discrete', t('fn_discrete')],
                ['holding', t('fn_holding')],
                ['input', t('fn_input')],
              ])}
              <div class="grid2">
                {text('address', 'address', { inputMode: 'numeric' })}
                {text('count', 'count', { inputMode: 'numeric' })}
              </div>
              {isRegisters ? (
                <div class="grid2">
                  {select('byteOrder', 'byte_order', [
                    ['big', t('bo_big')],
                    ['little', t('bo_little')],
                  ])}
                  <div class={'field checkbox' + (errs.wordSwap ? ' invalid' : '')}>
                    <label>
                      <input type="checkbox" id="f-wordSwap" checked={s.wordSwap} onChange={(e) => set('wordSwap', (e.currentTarget as HTMLInputElement).checked)} />
                      {t('word_swap')}
                    </label>
                    {errs.wordSwap ? <div class="field-error">{errs.wordSwap}</div> : null}
                  </div>
                </div>
              ) : null}
              <div class="actions">
                <button type="submit" id="read-once" disabled={busy === 'read' || polling}>
                  {t('read_once')}
                </button>
              </div>
            </form>
            <form
              class="poll"
              onSubmit={(e) => {
                e.preventDefault();
                if (polling) stopPolling();
                else startPolling();
              }}
            >
              {text('interval', 'interval', { inputMode: 'numeric' })}
              <div class="actions">
                <button type="submit" id="poll-toggle" class={polling ? 'danger' : ''} aria-pressed={polling}>
                  {polling ? t('stop_poll') : t('start_poll')}
                </button>
              </div>
              {polling || pollStats.n > 0 ? (
                <span class="muted poll-stats" id="poll-stats" role="status">
                  {t('polls', { n: pollStats.n, e: pollStats.e })}
                </span>
              ) : null}
            </form>
            <BannerView b={readBanner} t={t} id="read-banner" />
          </section>

          <section class="panel write" aria-labelledby="h-write">
            <h2 id="h-write">{t('write')}</h2>
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void doWrite();
              }}
            >
              <div class="grid2">
                {text('writeAddress', 'write_address', { inputMode: 'numeric' })}
                {text('writeValue', 'write_value', { inputMode: 'text', hint: '0..65535, 0x0000..0xFFFF' })}
              </div>
              <div class="actions">
                <button type="submit" id="write-btn" disabled={busy === 'write'}>
                  {t('do_write')}
                </button>
              </div>
            </form>
            <BannerView b={writeBanner} t={t} id="write-banner" />
          </section>
          <p class="muted small hint">{t('keyboard_hint')} Esc — {t('stop_poll').toLowerCase()}.</p>
        </div>

        <div class="outputs">
          <ResultPanel result={result} t={t} trend={s.trend} onToggleTrend={toggleTrend} />
          {isRegisters || s.trend.length > 0 ? (
            <TrendPanel t={t} store={trendStore} addresses={s.trend} fn={s.fn} tick={trendTick} />
          ) : null}
          <LogPanel t={t} entries={log} all={allLog} onClear={() => {
              pendingLog.current = [];
              setLog([]);
            }} />
        </div>
      </main>
    </div>
  );
}

export function ErrorLine({ e, t }: { e: ApiError; t: T }) {
  return (
    <span class="error-line">
      <span class="err-status">{e.status ? t('err_http', { s: e.status }) : t('err_no_answer')}</span>{' '}
      <code class="err-code">{e.code}</code> <span class="err-detail">{e.detail}</span>
    </span>
  );
}

const BannerView = memo(function BannerView({ b, t, id }: { b: Banner; t: T; id: string }) {
  if (b.error)
    return (
      <div class="banner error" role="alert" id={id}>
        <ErrorLine e={b.error} t={t} />
      </div>
    );
  if (b.warn)
    return (
      <div class="banner error" role="alert" id={id}>
        {b.warn}
      </div>
    );
  if (b.message)
    return (
      <div class="banner info" role="status" id={id}>
        {b.message}
      </div>
    );
  return <div id={id} class="banner empty" aria-live="polite" />;
});
