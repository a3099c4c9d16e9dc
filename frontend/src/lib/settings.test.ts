import { describe, expect, it } from 'vitest';
import { DEFAULTS, loadSettings, mergeSettings, saveSettings, STORAGE_KEY } from './settings';

describe('remembered settings', () => {
  it('round-trips through storage', () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const s = { ...DEFAULTS, lang: 'en' as const, host: '10.0.0.5', wordSwap: true, trend: [3, 5] };
    saveSettings(s, storage);
    expect(loadSettings(storage)).toEqual(s);
  });

  it('falls back to defaults field by field for broken or foreign entries', () => {
    const got = mergeSettings({ lang: 'de', transport: 'rtu', count: 7, wordSwap: 'yes', trend: [1, -2, 'x', 3.5, 4], extra: 1 });
    expect(got.lang).toBe('ru');
    expect(got.transport).toBe('rtu');
    expect(got.count).toBe(DEFAULTS.count);
    expect(got.wordSwap).toBe(false);
    expect(got.trend).toEqual([1, 4]);
    expect('extra' in got).toBe(false);
  });

  it('survives unreadable JSON', () => {
    expect(loadSettings({ getItem: (k: string) => (k === STORAGE_KEY ? '{not json' : null) })).toEqual(DEFAULTS);
  });
});
