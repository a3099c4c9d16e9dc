import { useCallback, useEffect, useState } from 'preact/hooks';
import { API_BASE, call, type HealthAnswer, type Transport } from '../lib/api';
import { parseInteger } from '../lib/parse';
import type { RowSpec, Settings } from '../lib/settings';
import { DevicePanel } from './DevicePanel';
import { LogPanel } from './LogPanel';
import { ReadPanel } from './ReadPanel';
import { ResultPanel } from './ResultPanel';
import { TrendPanel } from './TrendPanel';
import { WorkspaceMenu } from './WorkspaceMenu';
import { WritePanel } from './WritePanel';
import { useReader, useWriter } from './useModbus';
import { usePolling } from './usePolling';
import { useRequestLog } from './useRequestLog';
import { useRtuLine } from './useRtuLine';
import { useSettingsForm } from './useSettingsForm';

/** Poll interval of the form in milliseconds, or null when below the 100 ms floor or unreadable. */
function intervalMs(text: string): number | null {
  const p = parseInteger(text);
  return p.ok && p.value >= 100 ? p.value : null;
}

export function App() {
  const form = useSettingsForm();
  const { s, t } = form;
  const log = useRequestLog();
  const rtu = useRtuLine(form, log.sink, s.transport === 'rtu');
  const lineTrouble = () => void rtu.refreshStatus(false);
  const reader = useReader(form, log.sink, lineTrouble);
  const writer = useWriter(form, log.sink, lineTrouble);
  const poll = usePolling(() => reader.read(true));
  const [health, setHealth] = useState<{ version?: string; down?: boolean }>({});

  useEffect(() => {
    void call<HealthAnswer>('GET', '/api/healthz', undefined, { timeoutMs: 5000, log: log.sink }).then((o) =>
      setHealth(o.ok ? { version: o.data.version } : { down: true }),
    );
  }, [log.sink]);
  useEffect(() => {
    document.documentElement.lang = s.lang;
    document.title = t('app_title');
  }, [s.lang, t]);
  useEffect(() => {
    const ms = intervalMs(s.interval);
    if (ms !== null) poll.setInterval(ms);
  }, [s.interval]);

  const togglePoll = () => {
    if (poll.polling) return poll.stop();
    const ms = intervalMs(form.sRef.current.interval);
    if (ms === null) return form.markField('interval', t('v_interval'));
    reader.clearTrend();
    poll.start(ms);
  };

  const loadWorkspace = (next: Settings) => {
    if (poll.running()) poll.stop();
    form.clearErrors();
    reader.forget();
    reader.clearTrend();
    form.setS(next);
  };

  const switchTransport = (tr: Transport) => {
    if (poll.running()) poll.stop();
    form.clearErrors();
    reader.forget();
    reader.clearTrend();
    writer.setBanner({});
    rtu.setBanner({});
    form.set('transport', tr);
  };

  const isRegisters = s.fn === 'holding' || s.fn === 'input';
  const setRow = useCallback(
    (address: number, spec: RowSpec) => form.setS((prev) => ({ ...prev, rows: { ...prev.rows, [address]: spec } })),
    [form.setS],
  );
  const lineReady = s.transport === 'tcp' || rtu.line.state === 'connected';

  return (
    <div class="app">
      <header class="top">
        <h1>Korvane</h1>
        <span class={'badge ' + (health.down ? 'bad' : health.version ? 'good' : '')} id="server-badge">
          {t('server')}: {health.down ? t('server_down') : health.version ?? '…'}
        </span>
        <WorkspaceMenu t={t} settings={s} onLoad={loadWorkspace} />
        <a class="api-link" href={API_BASE + '/openapi.json'} target="_blank" rel="noopener">
          {t('api_description')}
        </a>
        <div class="lang" role="group" aria-label={t('language')}>
          {(['ru', 'en'] as const).map((l) => (
            <button type="button" key={l} class={s.lang === l ? 'on' : ''} aria-pressed={s.lang === l} onClick={() => form.set('lang', l)}>
              {l.toUpperCase()}
            </button>
          ))}
        </div>
      </header>

      <main class="layout">
        <div class="controls">
          <DevicePanel form={form} rtu={rtu} onTransport={switchTransport} />
          <ReadPanel
            form={form}
            banner={reader.banner}
            busy={reader.busy}
            lineReady={lineReady}
            polling={poll.polling}
            stats={poll.stats}
            onRead={() => void reader.read(false)}
            onTogglePoll={togglePoll}
          />
          {isRegisters ? (
            <WritePanel form={form} banner={writer.banner} busy={writer.busy} lineReady={lineReady} onWrite={() => void writer.write()} />
          ) : null}
          <p class="muted small hint">
            {t('keyboard_hint')} Esc — {t('stop_poll').toLowerCase()}.
          </p>
        </div>

        <div class="outputs">
          <ResultPanel
            result={reader.result}
            t={t}
            rows={s.rows}
            onRow={setRow}
            trend={s.trend}
            onToggleTrend={reader.toggleTrend}
            recording={reader.recording}
            onRecord={reader.toggleRecording}
            onDownloadRecording={reader.downloadRecording}
          />
          {isRegisters || s.trend.length > 0 ? (
            <TrendPanel t={t} store={reader.trendStore} addresses={s.trend} fn={s.fn} rows={s.rows} tick={reader.trendTick} />
          ) : null}
          <LogPanel t={t} entries={log.entries} all={log.all} onClear={log.clear} />
        </div>
      </main>
    </div>
  );
}
