// The trend of a job's values: live samples as they come, and stretches of the job's history
// (raw samples over a short range; over a long one, time buckets holding each row's first,
// smallest, largest and last value, so that no spike is lost when zoomed out).

import { decodeRows } from './decode';
import type { LiveSample } from './live';
import type { RowLayout } from './settings';
import { TrendStore } from './trend';

/** The decoded value of each trended row in one answer of registers read from `address`. */
export function trendValues(address: number, registers: readonly number[], rows: Readonly<Record<string, RowLayout>>, trend: readonly number[]): [number, number][] {
  const decoded = decodeRows(address, registers, rows);
  const out: [number, number][] = [];
  for (const a of trend) {
    const d = decoded[a - address];
    if (d && d.start === a && d.value) out.push([a, d.value.num ?? NaN]);
  }
  return out;
}

/** Adds one live sample of a job reading from `address`: its values, or a gap for a failed poll. */
export function addSample(store: TrendStore, s: LiveSample, address: number, rows: Readonly<Record<string, RowLayout>>, trend: readonly number[]): void {
  const t = Date.parse(s.time);
  if (!Number.isFinite(t)) return;
  if (!s.ok || !s.registers) {
    store.gap(t);
    return;
  }
  for (const [a, v] of trendValues(address, s.registers, rows, trend)) store.add(a, t, v);
}

export interface HistorySample {
  seq: number;
  time: string;
  ok: boolean;
  registers?: number[];
  bits?: boolean[];
}

export interface HistoryBucket {
  from: string;
  to: string;
  samples: number;
  failures: number;
  /** One per row of `rows`: [first, min, max, last], or null when no poll of the bucket answered. */
  values: ([number, number, number, number] | null)[];
}

export type HistoryAnswer = { ok: true; samples: HistorySample[] } | { ok: true; rows: { address: number }[]; buckets: HistoryBucket[] };

/**
 * A trend store holding a stretch of history. Raw samples are decoded by the view's formats,
 * as live ones are; buckets carry the job's own decoding, drawn as first, min, max, last
 * across the bucket. A bucket or sample without values breaks the lines.
 */
export function historyTrend(answer: HistoryAnswer, address: number, rows: Readonly<Record<string, RowLayout>>, trend: readonly number[], capacity: number): TrendStore {
  const store = new TrendStore(capacity);
  if ('samples' in answer) {
    for (const s of answer.samples) addSample(store, { type: 'sample', poll: 0, ...s }, address, rows, trend);
    return store;
  }
  const column = new Map(answer.rows.map((r, i) => [r.address, i]));
  for (const b of answer.buckets) {
    const from = Date.parse(b.from);
    const to = Date.parse(b.to);
    if (!Number.isFinite(from) || !Number.isFinite(to)) continue;
    const mid = (from + to) / 2;
    for (const a of trend) {
      const i = column.get(a);
      if (i === undefined) continue;
      const v = b.values[i];
      if (!v) {
        if (store.get(a)) store.add(a, from, NaN);
        continue;
      }
      const [first, min, max, last] = v;
      store.add(a, from, first);
      store.add(a, mid, min);
      store.add(a, mid, max);
      store.add(a, to, last);
    }
  }
  return store;
}

/** The history route for the last `spanMs` before `now`, with at most `points` answered. */
export function historyRoute(id: number, now: number, spanMs: number, points: number): string {
  const q = new URLSearchParams({ from: new Date(now - spanMs).toISOString(), to: new Date(now).toISOString(), max_points: String(points) });
  return `/api/polls/${id}/history?${q}`;
}

/** The CSV route of a range of a job's history, comma separated as the page's other CSV files. */
export function historyCsvRoute(id: number, from: Date, to: Date): string {
  const q = new URLSearchParams({ from: from.toISOString(), to: to.toISOString() });
  return `/api/polls/${id}/history.csv?${q}`;
}
