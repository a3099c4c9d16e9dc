import { describe, expect, it } from 'vitest';
import { DEFAULTS, loadWorkspace, MAX_VIEWS, mergeSettings, mergeWorkspace, OLD_STORAGE_KEY, saveWorkspace, STORAGE_KEY, withLineParams } from './settings';

function memory() {
  const store = new Map<string, string>();
  return { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
}

describe('remembered workspace', () => {
  it('round-trips through storage', () => {
    const tab = memory(), last = memory();
    const view = { ...DEFAULTS, host: '10.0.0.5', rows: { '3': { format: 'f32' as const, order: 'CDAB' as const, length: 1, scale: 0.5, name: 'Flow', unit: 'm³/h' } }, trend: [3, 5] };
    const w = { lang: 'en' as const, views: [view, { ...DEFAULTS, id: 2, name: 'Pump' }] };
    saveWorkspace(w, tab, last);
    expect(loadWorkspace(tab, last)).toEqual(w);
  });

  it('keeps each tab its own workspace; a new tab starts from the last saved', () => {
    const last = memory();
    const tabA = memory(), tabB = memory();
    saveWorkspace({ lang: 'ru', views: [{ ...DEFAULTS, host: '10.0.0.1' }] }, tabA, last);
    saveWorkspace({ lang: 'ru', views: [{ ...DEFAULTS, host: '10.0.0.2' }] }, tabB, last);
    expect(loadWorkspace(tabA, last).views[0].host).toBe('10.0.0.1');
    expect(loadWorkspace(tabB, last).views[0].host).toBe('10.0.0.2');
    expect(loadWorkspace(memory(), last).views[0].host).toBe('10.0.0.2');
  });

  it('carries the single-view settings of the earlier version over as one view', () => {
    const old = memory();
    old.setItem(OLD_STORAGE_KEY, JSON.stringify({ lang: 'en', host: '10.9.9.9', count: '7' }));
    const w = loadWorkspace(memory(), old);
    expect(w.lang).toBe('en');
    expect(w.views.map((v) => [v.id, v.host, v.count])).toEqual([[1, '10.9.9.9', '7']]);
  });

  it('gives views distinct ids, keeps at most the limit and at least one', () => {
    const w = mergeWorkspace({ views: [{ id: 3 }, { id: 3 }, { id: -1 }, ...Array(10).fill({})] });
    expect(w.views.length).toBe(MAX_VIEWS);
    expect(new Set(w.views.map((v) => v.id)).size).toBe(MAX_VIEWS);
    expect(mergeWorkspace({ views: [] }).views).toEqual([DEFAULTS]);
  });

  it('falls back to defaults field by field for broken or foreign entries', () => {
    const got = mergeSettings({ transport: 'rtu', count: 7, rows: { '1': { format: 'f32', order: 'ABDC', length: 1, name: 7 }, '70000': { format: 'u16' }, x: { format: 'u16' }, '2': { format: 'float' }, '4': { format: 'ascii', length: 500, name: 'Tag', unit: 'txt' } }, trend: [1, -2, 'x', 3.5, 4], extra: 1 });
    expect(got.transport).toBe('rtu');
    expect(got.count).toBe(DEFAULTS.count);
    expect(got.rows).toEqual({
      '1': { format: 'f32', order: 'ABCD', length: 1, scale: 1, name: '', unit: '' },
      '4': { format: 'ascii', order: 'ABCD', length: 64, scale: 1, name: 'Tag', unit: 'txt' },
    });
    expect(got.trend).toEqual([1, 4]);
    expect('extra' in got).toBe(false);
  });

  it('survives unreadable JSON', () => {
    const broken = { getItem: (k: string) => (k === STORAGE_KEY ? '{not json' : null) };
    expect(loadWorkspace(broken, broken)).toEqual({ lang: 'ru', views: [DEFAULTS] });
  });
});

describe('serial fields of an open line', () => {
  it('take the line settings the server reports, and stay the same object when they agree', () => {
    const s = { ...DEFAULTS, serialPort: '/dev/ttyUSB0', lineTimeout: '3.0' };
    const got = withLineParams(s, { port: '/dev/ttyUSB1', baudrate: 19200, parity: 'E', stopbits: 2, bytesize: 7, timeout: 1.5 });
    expect([got.serialPort, got.baudrate, got.parity, got.stopbits, got.bytesize, got.lineTimeout]).toEqual(['/dev/ttyUSB1', '19200', 'E', '2', '7', '1.5']);
    expect(withLineParams(s, { port: '/dev/ttyUSB0', baudrate: 9600, parity: 'N', stopbits: 1, bytesize: 8, timeout: 3 })).toBe(s);
  });
});
