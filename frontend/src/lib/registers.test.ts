import { describe, expect, it } from 'vitest';
import { bin16, decodePair, formatFloat32, hex16, orderName, pairs32, registerNumber, toSigned16 } from './registers';

// A device holding the bytes A=12 B=34 C=56 D=78 sends the registers [0x1234, 0x5678].
// Under each byte setting the server answers the pair below; joining the answered pair
// first-register-high must give the order named for that setting.
describe('32-bit view over register pairs', () => {
  const cases = [
    { order: 'big', swap: false, answered: [0x1234, 0x5678], name: 'ABCD', hex: '0x12345678' },
    { order: 'little', swap: false, answered: [0x3412, 0x7856], name: 'BADC', hex: '0x34127856' },
    { order: 'big', swap: true, answered: [0x5678, 0x1234], name: 'CDAB', hex: '0x56781234' },
    { order: 'little', swap: true, answered: [0x7856, 0x3412], name: 'DCBA', hex: '0x78563412' },
  ] as const;
  for (const c of cases) {
    it(`${c.order} byte order, word swap ${c.swap}: ${c.name}`, () => {
      expect(orderName(c.order, c.swap)).toBe(c.name);
      expect(decodePair(c.answered[0], c.answered[1]).hex).toBe(c.hex);
    });
  }

  it('decodes int32, uint32 and float32 from one pair', () => {
    const cases2 = [
      { regs: [0x3f80, 0x0000], int32: 0x3f800000, uint32: 0x3f800000, float: '1' },
      { regs: [0xffff, 0xffff], int32: -1, uint32: 4294967295, float: 'NaN' },
      { regs: [0x8000, 0x0000], int32: -2147483648, uint32: 2147483648, float: '-0' },
      { regs: [0xc2f6, 0xe979], int32: -1024005767, uint32: 3270961529, float: '-123.456' },
      { regs: [0x7f80, 0x0000], int32: 2139095040, uint32: 2139095040, float: '+Inf' },
      { regs: [0x0000, 0x0001], int32: 1, uint32: 1, float: '1e-45' },
    ];
    for (const c of cases2) {
      const p = decodePair(c.regs[0], c.regs[1]);
      expect(p.int32, c.regs.join()).toBe(c.int32);
      expect(p.uint32, c.regs.join()).toBe(c.uint32);
      expect(formatFloat32(p.float32), c.regs.join()).toBe(c.float);
    }
  });

  it('pairs registers from the first one read and leaves an odd last register alone', () => {
    expect(pairs32([1, 2, 3]).map((p) => [p.index, p.raw])).toEqual([[0, 0x00010002]]);
    expect(pairs32([1, 2, 3, 4]).map((p) => p.index)).toEqual([0, 2]);
    expect(pairs32([7])).toEqual([]);
    expect(pairs32([])).toEqual([]);
  });
});

describe('16-bit views', () => {
  it('shows signed, hex and binary forms', () => {
    const cases: [number, number, string, string][] = [
      [0, 0, '0x0000', '0000 0000 0000 0000'],
      [0x7fff, 32767, '0x7FFF', '0111 1111 1111 1111'],
      [0x8000, -32768, '0x8000', '1000 0000 0000 0000'],
      [0xffff, -1, '0xFFFF', '1111 1111 1111 1111'],
      [0x1234, 0x1234, '0x1234', '0001 0010 0011 0100'],
    ];
    for (const [v, signed, hex, bin] of cases) {
      expect([toSigned16(v), hex16(v), bin16(v)]).toEqual([signed, hex, bin]);
    }
  });

  it('numbers registers from 1 with the table prefix, six digits past 9999', () => {
    expect(registerNumber('holding', 0)).toBe('40001');
    expect(registerNumber('holding', 9998)).toBe('49999');
    expect(registerNumber('holding', 9999)).toBe('410000');
    expect(registerNumber('holding', 65535)).toBe('465536');
    expect(registerNumber('input', 4)).toBe('30005');
    expect(registerNumber('discrete', 0)).toBe('10001');
    expect(registerNumber('coils', 12)).toBe('00013');
  });
});
