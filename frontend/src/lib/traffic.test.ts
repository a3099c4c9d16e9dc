import { describe, expect, it } from 'vitest';
import { matches, TrafficBuffer, trafficCsv, type TrafficFrame } from './traffic';

const frame = (seq: number, over: Partial<TrafficFrame> = {}): TrafficFrame => ({
  seq,
  time: '2026-12-15T08:00:00.123456Z',
  link: 'tcp 127.0.0.1:502',
  unit: 1,
  dir: 'tx',
  hex: '00 01 00 00 00 06 01 03 00 00 00 0A',
  note: '',
  ...over,
});

describe('traffic store', () => {
  it('follows the next sequence number, marks lost frames and keeps at most its limit', () => {
    const b = new TrafficBuffer(5);
    expect(b.add({ ok: true, next: 3, dropped: 0, frames: [frame(1), frame(2), frame(3)] })).toBe(true);
    expect(b.next).toBe(3);
    expect(b.add({ ok: true, next: 3, dropped: 0, frames: [] })).toBe(false);
    b.add({ ok: true, next: 20, dropped: 15, frames: [frame(19), frame(20)] });
    expect(b.droppedTotal).toBe(15);
    // 3 frames + gap + 2 frames = 6: the oldest goes
    expect(b.entries.map((e) => (e.kind === 'gap' ? `gap${e.dropped}@${e.before}` : e.frame.seq))).toEqual([2, 3, 'gap15@19', 19, 20]);
    expect(b.entries[0].kind === 'frame' && b.entries[0].info.fnText).toBe('03 Read Holding Registers');
    b.clear();
    expect(b.entries).toEqual([]);
    expect(b.next).toBe(20);
  });

  it('filters by link and unit; link events of the link stay', () => {
    const b = new TrafficBuffer();
    b.add({
      ok: true,
      next: 4,
      dropped: 0,
      frames: [frame(1), frame(2, { unit: 2 }), frame(3, { link: 'rtu /dev/ttyUSB0' }), frame(4, { dir: 'event', unit: null, hex: '', note: 'connected' })],
    });
    const seqs = (link: string, unit: number | null) => b.entries.filter((e) => matches(e, { link, unit })).map((e) => (e.kind === 'frame' ? e.frame.seq : 0));
    expect(seqs('', null)).toEqual([1, 2, 3, 4]);
    expect(seqs('127.0.0.1:502', null)).toEqual([1, 2, 4]);
    expect(seqs('127.0.0.1:502', 2)).toEqual([2, 4]);
    expect(seqs('/dev/ttyUSB0', 1)).toEqual([3]);
  });

  it('exports frames with their decoding and gaps as CSV', () => {
    const b = new TrafficBuffer();
    b.add({ ok: true, next: 9, dropped: 7, frames: [frame(8, { dir: 'rx', hex: '00 01 00 00 00 03 01 83 02', note: 'a, b' })] });
    const lines = trafficCsv(b.entries, ['seq', 'time', 'link', 'unit', 'dir', 'hex', 'function', 'exception', 'note']).split('\r\n');
    expect(lines[0]).toBe('seq,time,link,unit,dir,hex,function,exception,note');
    expect(lines[1]).toBe(',,,,gap,,,,7 frames lost');
    // local time with its offset, like the recordings
    expect(lines[2]).toMatch(/^8,\d{4}-\d\d-\d\dT\d\d:\d\d:00\.123[+-]\d\d:\d\d,tcp 127\.0\.0\.1:502,1,rx,00 01 00 00 00 03 01 83 02,03 Read Holding Registers,2 illegal data address,"a, b"$/);
    expect(lines[3]).toBe('');
  });
});
