import { describe, expect, it } from 'vitest';
import { localTimestamp, PollRecorder } from './pollLog';

describe('poll recording', () => {
  it('writes local time with its offset', () => {
    const d = new Date(2026, 11, 15, 9, 5, 7, 42);
    const off = -d.getTimezoneOffset();
    const sign = off >= 0 ? '+' : '-';
    const hh = String(Math.floor(Math.abs(off) / 60)).padStart(2, '0');
    const mm = String(Math.abs(off) % 60).padStart(2, '0');
    expect(localTimestamp(d)).toBe(`2026-12-15T09:05:07.042${sign}${hh}:${mm}`);
    expect(new Date(localTimestamp(d)).getTime()).toBe(d.getTime());
  });

  it('fixes the columns at the first answer and fills later polls by address', () => {
    const rec = new PollRecorder('tcp 127.0.0.1:5020 unit 1');
    const at = new Date(2026, 0, 1, 0, 0, 0, 0);
    rec.record(at, null, 'TIMEOUT_ERROR');
    rec.record(at, [
      { address: 0, label: 'Flow, m3/h', text: '1.5' },
      { address: 2, label: '2', text: '7' },
    ]);
    rec.record(at, [{ address: 2, label: '2', text: '8' }]);
    const lines = rec.text().trimEnd().split('\r\n').map((l) => l.replace(/^[^,]+,/, 'T,'));
    expect(lines).toEqual([
      'T,device,outcome,"Flow, m3/h",2',
      'T,tcp 127.0.0.1:5020 unit 1,TIMEOUT_ERROR',
      'T,tcp 127.0.0.1:5020 unit 1,OK,1.5,7',
      'T,tcp 127.0.0.1:5020 unit 1,OK,,8',
    ]);
  });

  it('stops at its line limit', () => {
    const rec = new PollRecorder('d', new Date(), 2);
    expect([rec.record(new Date(), null, 'X'), rec.record(new Date(), null, 'X'), rec.record(new Date(), null, 'X')]).toEqual([true, true, false]);
    expect(rec.count).toBe(2);
  });
});
