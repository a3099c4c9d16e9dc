import { useEffect, useRef, useState } from 'preact/hooks';
import { call, type LogSink, type ReadFunction } from '../lib/api';
import type { Key, T } from '../lib/i18n';
import { historyRoute, historyTrend, type HistoryAnswer } from '../lib/jobTrend';
import type { PollJob } from '../lib/polls';
import { registerNumber } from '../lib/registers';
import type { RowLayout } from '../lib/settings';
import { drawTrend, TrendStore } from '../lib/trend';

/** Spans of the trend: 0 follows the live samples; the others read the job's history. */
export const TREND_SPANS: [Key, number][] = [
  ['range_live', 0],
  ['range_10m', 10 * 60_000],
  ['range_1h', 3_600_000],
  ['range_8h', 8 * 3_600_000],
  ['range_24h', 86_400_000],
];
/** Points asked of the history: about one per pixel of a wide trend. */
const HISTORY_POINTS = 1000;
const HISTORY_EVERY_MS = 5000;
const NOTHING_YET = new TrendStore(1);

interface Props {
  t: T;
  sfx: string;
  store: TrendStore;
  addresses: number[];
  fn: ReadFunction;
  rows: Readonly<Record<string, RowLayout>>;
  /** Changes whenever new samples arrive. */
  tick: number;
  /** The view's job, whose history the longer spans show. */
  job: PollJob | null;
  log: LogSink;
}

export function TrendPanel({ t, sfx, store, addresses, fn, rows, tick, job, log }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [span, setSpan] = useState(0);
  const [past, setPast] = useState<TrendStore | null>(null);
  const jobId = job?.id ?? 0;
  const jobAddress = job?.address ?? 0;
  const label = (a: number) => {
    const name = rows[a]?.name.trim();
    return name ? `${name} (${a})` : `${a} (${registerNumber(fn, a)})`;
  };
  // a longer span reads the job's history again now and then; the live one needs none
  useEffect(() => {
    setPast(null);
    if (!span || !jobId || addresses.length === 0) return;
    let gone = false;
    const load = async () => {
      const o = await call<HistoryAnswer>('GET', historyRoute(jobId, Date.now(), span, HISTORY_POINTS), undefined, { timeoutMs: 15000, log });
      if (!gone && o.ok) setPast(historyTrend(o.data, jobAddress, rows, addresses, HISTORY_POINTS * 4));
    };
    void load();
    const id = setInterval(() => void load(), HISTORY_EVERY_MS);
    return () => {
      gone = true;
      clearInterval(id);
    };
  }, [span, jobId, jobAddress, addresses, rows, log]);
  // a view that finds its job already running starts its live trend with the last minute
  useEffect(() => {
    if (!jobId || addresses.length === 0 || addresses.some((a) => (store.get(a)?.t.length ?? 0) > 0)) return;
    let gone = false;
    void call<HistoryAnswer>('GET', historyRoute(jobId, Date.now(), 60_000, store.capacity), undefined, { timeoutMs: 15000, log }).then((o) => {
      if (gone || !o.ok || addresses.some((a) => (store.get(a)?.t.length ?? 0) > 0)) return;
      const last = historyTrend(o.data, jobAddress, rows, addresses, store.capacity);
      for (const a of addresses) {
        const series = last.get(a);
        series?.t.forEach((time, i) => store.add(a, time, series.v[i]));
      }
    });
    return () => {
      gone = true;
    };
    // once per job: the live samples carry the trend on from there
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jobId]);
  const shown = span ? past ?? NOTHING_YET : store;
  const size = useRef<{ width: number; height: number } | undefined>(undefined);
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const id = requestAnimationFrame(() => drawTrend(c, shown, addresses, label, size.current));
    return () => cancelAnimationFrame(id);
  }, [tick, addresses, fn, rows, shown]);
  useEffect(() => {
    const c = canvas.current;
    if (!c || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1]?.contentRect;
      size.current = box && box.width > 0 && box.height > 0 ? { width: box.width, height: box.height } : undefined;
      drawTrend(c, shown, addresses, label, size.current);
    });
    ro.observe(c);
    return () => ro.disconnect();
  }, [addresses, fn, rows, shown]);
  return (
    <section class="panel trend" aria-labelledby={'h-trend' + sfx}>
      <div class="panel-head">
        <h2 id={'h-trend' + sfx}>{t('trend')}</h2>
        {addresses.length === 0 ? <span class="muted">{t('trend_hint')}</span> : null}
        {addresses.length > 0 && jobId ? (
          <select id={'trend-span' + sfx} aria-label={t('trend_range')} value={String(span)} onChange={(e) => setSpan(Number((e.currentTarget as HTMLSelectElement).value))}>
            {TREND_SPANS.map(([key, ms]) => (
              <option key={key} value={String(ms)}>
                {t(key)}
              </option>
            ))}
          </select>
        ) : null}
      </div>
      {addresses.length > 0 ? <canvas ref={canvas} id={'trend-canvas' + sfx} role="img" aria-label={t('trend')} /> : null}
    </section>
  );
}
