import { describe, expect, it } from 'vitest';
import { crc16, describeFrame } from './frames';

/** An RTU frame of `bytes` with its CRC appended, as a hex dump. */
function rtu(...bytes: number[]): string {
  const b = Uint8Array.from(bytes);
  const c = crc16(b);
  return [...bytes, c & 0xff, c >> 8].map((x) => x.toString(16).padStart(2, '0')).join(' ');
}

describe('captured frames', () => {
  it('computes the RTU CRC of a known request', () => {
    // 01 03 00 00 00 0A is sent as ... C5 CD
    expect(crc16(Uint8Array.from([0x01, 0x03, 0x00, 0x00, 0x00, 0x0a]))).toBe(0xcdc5);
  });

  it('finds function and exception behind the MBAP header, the RTU address or RTU framing over TCP', () => {
    const cases: [string, string, Partial<ReturnType<typeof describeFrame>>][] = [
      ['00 01 00 00 00 06 01 03 00 00 00 0A', 'tcp 127.0.0.1:502', { framing: 'mbap', unit: 1, fn: 3, fnText: '03 Read Holding Registers', exception: null }],
      ['00 07 00 00 00 03 11 83 02', 'tcp 10.0.0.2:502', { framing: 'mbap', unit: 17, fn: 3, exception: 2, exceptionText: '2 illegal data address' }],
      [rtu(0x05, 0x90, 0x04), 'rtu /dev/ttyUSB0', { framing: 'rtu', unit: 5, fn: 16, fnText: '16 Write Multiple Registers', exception: 4, exceptionText: '4 server device failure' }],
      [rtu(0x02, 0x05, 0x00, 0x10, 0xff, 0x00), 'tcp 10.0.0.9:4001', { framing: 'rtu', unit: 2, fn: 5, fnText: '05 Write Single Coil' }],
      [rtu(0x01, 0x2b, 0x0e, 0x01, 0x00), 'rtu COM3', { fn: 43, fnText: '43 Encapsulated Interface Transport / Read Device Identification' }],
      [rtu(0x01, 0xe4, 0x63), 'rtu COM3', { fn: 100, fnText: '100 Unknown function', exception: 99, exceptionText: '99 unknown exception' }],
    ];
    for (const [hex, link, want] of cases) expect(describeFrame(hex, link), hex).toMatchObject(want);
  });

  it('names no function for bytes that are neither frame (bad CRC, torn header, not hex)', () => {
    for (const hex of ['01 03 00 00 00 0A 00 00', '00 01 00 00 00 09 01 03', 'zz 01', ''])
      expect(describeFrame(hex, 'tcp 127.0.0.1:502')).toMatchObject({ framing: 'unknown', fn: null, fnText: '' });
  });
});
