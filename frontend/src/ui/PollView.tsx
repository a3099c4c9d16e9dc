import { memo } from 'preact/compat';
import { useCallback, useRef } from 'preact/hooks';
import { deviceIdRoute, scanRoute, writeCoilRoute, writeCoilsRoute, writeRegistersRoute, type LogSink, type Transport } from '../lib/api';
import type { Lang } from '../lib/i18n';
import type { PageJobs } from '../lib/pageJobs';
import type { RowLayout, Settings } from '../lib/settings';
import { DevicePanel } from './DevicePanel';
import { ReadPanel } from './ReadPanel';
import { ResultPanel } from './ResultPanel';
import { TrendPanel } from './TrendPanel';
import { WritePanel } from './WritePanel';
import { lazyPanel } from './lazyPanel';
import { useReader, useWriter } from './useModbus';
import { HistoryCsv } from './HistoryCsv';
import { usePollJob } from './usePollJob';
import { useRtuLine } from './useRtuLine';
import { useViewForm, type ViewUpdate } from './useViewForm';

// the scan is seldom used: its code is fetched when the server offers it
const ScanPanel = lazyPanel(() => import('./ScanPanel').then((m) => m.ScanPanel));

interface Props {
  view: Settings;
  /** Position on the page, from 0; the first view's element ids carry no suffix. */
  index: number;
  lang: Lang;
  log: LogSink;
  onChange: (id: number, change: (prev: Settings) => Settings) => void;
  /** Absent when this is the only view. */
  onRemove?: (id: number) => void;
  /** "POST /api/write_coils" etc.: routes the server offers. */
  routes: ReadonlySet<string>;
  /** The page's live connection and job list. */
  jobs: PageJobs;
}

/** One poll view: its device, what it reads and writes, its table, trend and counts. */
export const PollView = memo(function PollView({ view, index, lang, log, onChange, onRemove, routes, jobs }: Props) {
  const sfx = index === 0 ? '' : `-${index + 1}`;
  const update: ViewUpdate = useCallback((change) => onChange(view.id, change), [onChange, view.id]);
  const form = useViewForm(view, update, lang, sfx);
  const { s, t } = form;
  const rtu = useRtuLine(form, log, s.transport === 'rtu');
  const lineTrouble = () => void rtu.refreshStatus(false);
  const reader = useReader(form, log, lineTrouble);
  const poll = usePollJob(form, jobs, log, t('view_n', { n: index + 1 }), reader.showSamples, reader.setBanner);
  // after a write the table shows the device's state at once (the job's next sample shows it anyway)
  const writer = useWriter(form, log, lineTrouble, () => {
    if (!poll.polling && reader.result) void reader.read();
  });
  const has = (route: string) => routes.has('POST ' + route);
  const multi = { registers: has(writeRegistersRoute(s.transport)), coils: has(writeCoilsRoute(s.transport)) };

  const togglePoll = () => {
    if (poll.polling) return void poll.stop();
    reader.clearTrend();
    void poll.start();
  };

  const switchTransport = (tr: Transport) => {
    if (poll.polling) void poll.stop();
    form.clearErrors();
    reader.forget();
    reader.clearTrend();
    writer.setBanner({});
    writer.setReadBack(null);
    rtu.setBanner({});
    form.set('transport', tr);
  };

  const setRow = useCallback((address: number, layout: RowLayout) => update((prev) => ({ ...prev, rows: { ...prev.rows, [address]: layout } })), [update]);

  const writerRef = useRef(writer);
  writerRef.current = writer;
  const toggleCoil = useCallback((address: number, now: boolean) => void writerRef.current.toggleCoil(address, now), []);
  const isRegisters = s.fn === 'holding' || s.fn === 'input';
  const lineReady = s.transport === 'tcp' || rtu.line.state === 'connected';
  const last = reader.result;

  return (
    <section class="view" data-view={index + 1} aria-label={t('view_n', { n: index + 1 })}>
      <div class="view-head">
        <input
          type="text"
          class="view-name"
          id={'view-name' + sfx}
          aria-label={t('view_name')}
          placeholder={t('view_n', { n: index + 1 })}
          maxLength={40}
          value={s.name}
          onChange={(e) => form.set('name', (e.currentTarget as HTMLInputElement).value)}
        />
        <span class="muted view-stats" id={'view-stats' + sfx} role="status">
          {t('polls', { n: poll.stats.n, e: poll.stats.e })}
          {last && Number.isFinite(last.ms) ? ' · ' + t('last_answer', { ms: Math.round(last.ms) }) : ''}
          {poll.polling && poll.job ? ' · ' + t('job_runs', { id: poll.job.id }) : ''}
        </span>
        {onRemove ? (
          <button type="button" class="secondary small-button" id={'view-remove' + sfx} onClick={() => {
            void poll.stop();
            onRemove(view.id);
          }}>
            {t('view_remove')}
          </button>
        ) : null}
      </div>
      <div class="layout">
        <div class="controls">
          <DevicePanel form={form} rtu={rtu} onTransport={switchTransport} />
          <ReadPanel
            form={form}
            banner={reader.banner}
            busy={reader.busy}
            lineReady={lineReady}
            polling={poll.polling}
            onRead={() => void reader.read()}
            onTogglePoll={togglePoll}
          />
          {isRegisters || s.fn === 'coils' ? (
            <WritePanel
              form={form}
              fn={s.fn}
              banner={writer.banner}
              busy={writer.busy}
              lineReady={lineReady}
              multi={multi}
              onWrite={() => void writer.write()}
              onWriteList={() => void writer.writeList()}
              onWriteCoils={() => void writer.writeCoilList()}
            />
          ) : null}
          {has(scanRoute(s.transport)) ? <ScanPanel form={form} log={log} rtu={rtu} deviceId={has(deviceIdRoute(s.transport))} /> : null}
        </div>
        <div class="outputs">
          <ResultPanel
            result={reader.result}
            t={t}
            sfx={sfx}
            rows={s.rows}
            onRow={setRow}
            trend={s.trend}
            onToggleTrend={reader.toggleTrend}
            history={s.job ? <HistoryCsv t={t} sfx={sfx} jobId={s.job} /> : null}
            readBack={writer.readBack}
            onToggleCoil={has(writeCoilRoute(s.transport)) && lineReady ? toggleCoil : undefined}
          />
          {isRegisters || s.trend.length > 0 ? (
            <TrendPanel t={t} sfx={sfx} store={reader.trendStore} addresses={s.trend} fn={s.fn} rows={s.rows} tick={reader.trendTick} job={poll.job} log={log} />
          ) : null}
        </div>
      </div>
    </section>
  );
});
