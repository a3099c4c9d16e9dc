import { describe, expect, it } from 'vitest';
import { addSample, historyCsvRoute, historyRoute, historyTrend, trendValues, type HistoryAnswer } from './jobTrend';
import type { RowLayout } from './settings';
import { TrendStore } from './trend';

const row = (over: Partial<RowLayout>): RowLayout => ({ format: 'u16', order: 'ABCD', length: 1, name: '', unit: '', ...over });
const series = (store: TrendStore, a: number) => {
  const s = store.get(a);
  return s ? s.t.map((t, i) => [t, s.v[i]]) : undefined;
};
const T0 = Date.parse('2026-12-18T10:00:00Z');
const at = (ms: number) => new Date(T0 + ms).toISOString();

describe('the trend of a job', () => {
  it('takes the decoded value of each trended row that starts in the read', () => {
    const rows = { '11': row({ format: 'f32' }), '13': row({ format: 's16', scale: 0.5 }) };
    // 10: u16 7; 11..12: f32 1.5 (12 is no row of its own); 13: -4 × 0.5; 14: u16 9
    const regs = [7, 0x3fc0, 0x0000, 0xfffc, 9];
    expect(trendValues(10, regs, rows, [10, 11, 12, 13, 14, 30])).toEqual([[10, 7], [11, 1.5], [13, -2], [14, 9]]);
  });

  it('adds live samples at their own time, a failed one as a break', () => {
    const store = new TrendStore(10);
    const rows = {};
    addSample(store, { type: 'sample', poll: 1, seq: 1, time: at(0), ok: true, registers: [5, 6] }, 0, rows, [1]);
    addSample(store, { type: 'sample', poll: 1, seq: 2, time: at(100), ok: false, code: 'TIMEOUT_ERROR', detail: 'x' }, 0, rows, [1]);
    addSample(store, { type: 'sample', poll: 1, seq: 3, time: 'garbage', ok: true, registers: [1, 1] }, 0, rows, [1]);
    addSample(store, { type: 'sample', poll: 1, seq: 4, time: at(200), ok: true, registers: [5, 8] }, 0, rows, [1]);
    expect(series(store, 1)).toEqual([[T0, 6], [T0 + 100, NaN], [T0 + 200, 8]]);
  });

  it('draws raw history as the live samples are drawn', () => {
    const answer: HistoryAnswer = {
      ok: true,
      samples: [
        { seq: 1, time: at(0), ok: true, registers: [1, 2] },
        { seq: 2, time: at(100), ok: false },
        { seq: 3, time: at(200), ok: true, registers: [3, 4] },
      ],
    };
    const store = historyTrend(answer, 100, {}, [100, 101], 50);
    expect(series(store, 100)).toEqual([[T0, 1], [T0 + 100, NaN], [T0 + 200, 3]]);
    expect(series(store, 101)).toEqual([[T0, 2], [T0 + 100, NaN], [T0 + 200, 4]]);
  });

  it('draws each bucket as its first, smallest, largest and last value; an empty one breaks the line', () => {
    const answer: HistoryAnswer = {
      ok: true,
      rows: [{ address: 0 }, { address: 2 }],
      buckets: [
        { from: at(0), to: at(1000), samples: 10, failures: 0, values: [[1, 0, 9, 2], [5, 5, 5, 5]] },
        { from: at(1000), to: at(2000), samples: 0, failures: 0, values: [null, null] },
        { from: at(2000), to: at(3000), samples: 10, failures: 2, values: [[3, -1, 4, 4], null] },
      ],
    };
    const store = historyTrend(answer, 0, {}, [2, 0, 7], 100);
    expect(series(store, 0)).toEqual([
      [T0, 1], [T0 + 500, 0], [T0 + 500, 9], [T0 + 1000, 2],
      [T0 + 1000, NaN],
      [T0 + 2000, 3], [T0 + 2500, -1], [T0 + 2500, 4], [T0 + 3000, 4],
    ]);
    expect(series(store, 2)).toEqual([[T0, 5], [T0 + 500, 5], [T0 + 500, 5], [T0 + 1000, 5], [T0 + 1000, NaN], [T0 + 2000, NaN]]);
    // a trended address the job does not decode has no line
    expect(series(store, 7)).toBeUndefined();
  });

  it('asks the history for a range ending now, and the CSV of any range', () => {
    const q = (route: string) => Object.fromEntries(new URL(route, 'http://x').searchParams);
    expect(historyRoute(4, T0, 3_600_000, 800).startsWith('/api/polls/4/history?')).toBe(true);
    expect(q(historyRoute(4, T0, 3_600_000, 800))).toEqual({ from: '2026-12-18T09:00:00.000Z', to: '2026-12-18T10:00:00.000Z', max_points: '800' });
    const csv = historyCsvRoute(9, new Date(T0 - 600_000), new Date(T0));
    expect(csv.startsWith('/api/polls/9/history.csv?')).toBe(true);
    expect(q(csv)).toEqual({ from: '2026-12-18T09:50:00.000Z', to: '2026-12-18T10:00:00.000Z' });
  });
});
