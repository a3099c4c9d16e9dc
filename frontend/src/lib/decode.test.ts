import { describe, expect, it } from 'vitest';
import { decodeRows, decodeValue, rawHex, scaled, type Format, type Order, type RowFormat } from './decode';

const fmt = (format: Format, order: Order = 'ABCD', length = 1): RowFormat => ({ format, order, length });
const text = (regs: number[], f: RowFormat) => decodeValue(regs, f).text;

describe('16-bit forms', () => {
  it('shows unsigned, signed, hex, binary and set bits of one register', () => {
    const cases: [number, string, string, string, string, string][] = [
      [0x0000, '0', '0', '0x0000', '0000 0000 0000 0000', '–'],
      [0x7fff, '32767', '32767', '0x7FFF', '0111 1111 1111 1111', '0 1 2 3 4 5 6 7 8 9 10 11 12 13 14'],
      [0x8000, '32768', '-32768', '0x8000', '1000 0000 0000 0000', '15'],
      [0xffff, '65535', '-1', '0xFFFF', '1111 1111 1111 1111', '0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15'],
      [0x8009, '32777', '-32759', '0x8009', '1000 0000 0000 1001', '0 3 15'],
    ];
    for (const [v, u, s, h, b, bits] of cases) {
      expect(['u16', 's16', 'hex', 'bin', 'bits'].map((f) => text([v], fmt(f as Format))), String(v)).toEqual([u, s, h, b, bits]);
    }
  });
});

describe('32-bit values in the four byte orders', () => {
  // the device sends the registers [0x1234, 0x5678]: bytes A=12 B=34 C=56 D=78
  const orders: [Order, number][] = [
    ['ABCD', 0x12345678],
    ['BADC', 0x34127856],
    ['CDAB', 0x56781234],
    ['DCBA', 0x78563412],
  ];
  for (const [order, value] of orders) {
    it(`joins 0x1234 0x5678 as ${order}`, () => expect(text([0x1234, 0x5678], fmt('u32', order))).toBe(String(value)));
  }

  it('reads float 1.5 as each order lays it out', () => {
    const laid: [Order, number[]][] = [
      ['ABCD', [0x3fc0, 0x0000]],
      ['BADC', [0xc03f, 0x0000]],
      ['CDAB', [0x0000, 0x3fc0]],
      ['DCBA', [0x0000, 0xc03f]],
    ];
    for (const [order, regs] of laid) expect(decodeValue(regs, fmt('f32', order)), order).toEqual({ text: '1.5', num: 1.5 });
  });

  it('reads int32, uint32 and float32 of one pair', () => {
    const cases: [number[], string, string, string][] = [
      [[0x3f80, 0x0000], '1065353216', '1065353216', '1'],
      [[0xffff, 0xffff], '-1', '4294967295', 'NaN'],
      [[0x8000, 0x0000], '-2147483648', '2147483648', '-0'],
      [[0xc2f6, 0xe979], '-1024005767', '3270961529', '-123.456'],
      [[0x7f80, 0x0000], '2139095040', '2139095040', '+Inf'],
      [[0x0000, 0x0001], '1', '1', '1e-45'],
    ];
    for (const [regs, i, u, f] of cases) {
      expect([text(regs, fmt('i32')), text(regs, fmt('u32')), text(regs, fmt('f32'))], rawHex(regs)).toEqual([i, u, f]);
    }
    // no trend point for a float that is not a number
    expect(decodeValue([0xffff, 0xffff], fmt('f32')).num).toBeNull();
  });
});

describe('64-bit values', () => {
  it('joins 0x0102 0x0304 0x0506 0x0708 in the four 64-bit orders', () => {
    const regs = [0x0102, 0x0304, 0x0506, 0x0708];
    expect(text(regs, fmt('u64', 'ABCD'))).toBe('72623859790382856'); // 0x0102030405060708
    expect(text(regs, fmt('u64', 'BADC'))).toBe('144401074084972551'); // 0x0201040306050807
    expect(text(regs, fmt('u64', 'CDAB'))).toBe('506660481457717506'); // 0x0708050603040102
    expect(text(regs, fmt('u64', 'DCBA'))).toBe('578437695752307201'); // 0x0807060504030201
  });

  it('reads signed and unsigned extremes exactly, past 2^53', () => {
    expect(text([0xffff, 0xffff, 0xffff, 0xffff], fmt('i64'))).toBe('-1');
    expect(text([0xffff, 0xffff, 0xffff, 0xffff], fmt('u64'))).toBe('18446744073709551615');
    expect(text([0xfffe, 0xffff, 0xffff, 0xffff], fmt('i64', 'CDAB'))).toBe('-2');
    expect(text([0x8000, 0, 0, 0], fmt('i64'))).toBe('-9223372036854775808');
  });

  it('reads doubles', () => {
    expect(decodeValue([0xc05e, 0xdd2f, 0x1a9f, 0xbe77], fmt('f64'))).toEqual({ text: '-123.456', num: -123.456 });
    expect(text([0x3fb9, 0x9999, 0x9999, 0x999a], fmt('f64'))).toBe('0.1');
    expect(text([0x0000, 0x0000, 0x0000, 0xf03f], fmt('f64', 'DCBA'))).toBe('1');
  });
});

describe('ASCII text', () => {
  it('reads two characters per register, high byte first unless the order swaps bytes', () => {
    expect(decodeValue([0x4869, 0x2100], fmt('ascii', 'ABCD', 2))).toEqual({ text: 'Hi!', num: null });
    expect(text([0x6948, 0x0021], fmt('ascii', 'BADC', 2))).toBe('Hi!');
    expect(text([0x4101, 0x0042], fmt('ascii', 'ABCD', 2))).toBe('A\\x01\\x00B');
  });
});

describe('rows of a read with per-address formats', () => {
  it('shows a value spanning registers on its first row and refers the covered rows to it', () => {
    const rows = decodeRows(10, [1, 0x3fc0, 0, 4, 5], { 11: fmt('f32') });
    expect(rows.map((r) => [r.address, r.raw, r.start, r.value?.text])).toEqual([
      [10, 1, 10, '1'],
      [11, 0x3fc0, 11, '1.5'],
      [12, 0, 11, undefined],
      [13, 4, 13, '4'],
      [14, 5, 14, '5'],
    ]);
  });

  it('marks a value cut by the end of the read and lets covered formats wait', () => {
    const cut = decodeRows(10, [1, 2, 3, 4, 5], { 13: fmt('i64') });
    expect(cut.slice(3).map((r) => [r.address, r.cut ?? false, r.value?.text])).toEqual([
      [13, true, undefined],
      [14, false, '5'],
    ]);
    const covered = decodeRows(0, [0x0001, 0x0002, 0xffff], { 0: fmt('u32'), 1: fmt('s16'), 2: fmt('s16') });
    expect(covered.map((r) => [r.start, r.value?.text])).toEqual([
      [0, '65538'],
      [0, undefined],
      [2, '-1'],
    ]);
  });
});

describe('engineering factor', () => {
  it('multiplies numeric values, without binary noise, and leaves text forms alone', () => {
    const k = (format: Format, scale: number) => ({ format, order: 'ABCD' as const, length: 1, scale });
    expect(scaled(decodeValue([1234], k('u16', 0.1)), k('u16', 0.1))).toEqual({ text: '123.4', num: 123.4 });
    expect(scaled(decodeValue([0xfffd], k('s16', 0.1)), k('s16', 0.1))).toEqual({ text: '-0.3', num: -0.3 });
    expect(scaled(decodeValue([0x3fc0, 0], k('f32', 2)), k('f32', 2))).toEqual({ text: '3', num: 3 });
    expect(scaled(decodeValue([0x00ff], k('hex', 10)), k('hex', 10)).text).toBe('0x00FF');
    expect(decodeRows(0, [1234], { 0: k('u16', 0.01) })[0].value?.text).toBe('12.34');
  });
});
