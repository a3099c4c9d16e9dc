import { describe, expect, it } from 'vitest';
import type { Format } from './decode';
import { decodeValue } from './decode';
import { encodeSingle, encodeWords, parseBitList, parseWordList } from './encode';

const f = (format: Format) => ({ format, order: 'ABCD' as const, length: 1 });

describe('typed single-register writes', () => {
  it('reads the value in the row format', () => {
    const cases: [Format | null, string, number][] = [
      [null, '-1', 0xffff],
      [null, '0x00FF', 0xff],
      ['u16', '65535', 65535],
      ['u16', '0x10', 16],
      ['s16', '-32768', 0x8000],
      ['s16', '-2', 0xfffe],
      ['s16', '32767', 0x7fff],
      ['hex', 'abcd', 0xabcd],
      ['hex', '0x1234', 0x1234],
      ['bin', '0001 0010 0011 0100', 0x1234],
      ['bits', '0b1001', 9],
    ];
    for (const [fmt, text, value] of cases) expect(encodeSingle(text, fmt ? f(fmt) : undefined), `${fmt} ${text}`).toEqual({ ok: true, value });
  });

  it('refuses what the format cannot hold, and formats that span registers', () => {
    const cases: [Format, string, string][] = [
      ['u16', '-1', 'uint16'],
      ['u16', '65536', 'out_of_range'],
      ['s16', '32768', 'int16'],
      ['s16', '0x10', 'int16'],
      ['hex', '1FFFF', 'out_of_range'],
      ['bin', '2', 'bits'],
      ['bin', '1'.repeat(17), 'bits'],
      ['f32', '1.5', 'multi'],
      ['u64', '1', 'multi'],
      ['ascii', 'AB', 'multi'],
      ['s16', '', 'empty'],
    ];
    for (const [fmt, text, reason] of cases) expect(encodeSingle(text, f(fmt)), `${fmt} ${text}`).toEqual({ ok: false, reason });
  });
});

describe('typed writes with an engineering factor', () => {
  it('writes the value divided by the factor, in range of the format', () => {
    const k = (format: Format, scale: number) => ({ format, order: 'ABCD' as const, length: 1, scale });
    expect(encodeSingle('123.4', k('u16', 0.1))).toEqual({ ok: true, value: 1234 });
    expect(encodeSingle('-0,3', k('s16', 0.1))).toEqual({ ok: true, value: 0xfffd });
    expect(encodeSingle('7000', k('u16', 0.1))).toEqual({ ok: false, reason: 'out_of_range' });
    expect(encodeSingle('x', k('s16', 0.1))).toEqual({ ok: false, reason: 'int16' });
  });
});

describe('typed multi-register writes', () => {
  const row = (format: Format, order: 'ABCD' | 'BADC' | 'CDAB' | 'DCBA' = 'ABCD', length = 1, scale = 1) => ({ format, order, length, scale });

  it('encodes each format in the row order, and decodes back to what was typed', () => {
    const cases: [ReturnType<typeof row>, string, number[]][] = [
      [row('s16'), '-1234', [0xfb2e]],
      [row('i32'), '-2', [0xffff, 0xfffe]],
      [row('i32', 'CDAB'), '-2', [0xfffe, 0xffff]],
      [row('u32'), '4294967295', [0xffff, 0xffff]],
      [row('u32', 'BADC'), '305419896', [0x3412, 0x7856]],
      [row('f32'), '1.5', [0x3fc0, 0x0000]],
      [row('f32', 'DCBA'), '-2.5', [0x0000, 0x20c0]],
      [row('f64'), '0.1', [0x3fb9, 0x9999, 0x9999, 0x999a]],
      [row('f64', 'CDAB'), '1', [0x0000, 0x0000, 0x0000, 0x3ff0]],
      [row('i64'), '-9223372036854775808', [0x8000, 0, 0, 0]],
      [row('u64'), '18446744073709551615', [0xffff, 0xffff, 0xffff, 0xffff]],
      [row('ascii', 'ABCD', 3), 'AB C', [0x4142, 0x2043, 0x0000]],
      [row('ascii', 'BADC', 2), 'ABC', [0x4241, 0x0043]],
      [row('f32', 'ABCD', 1, 0.1), '12.5', [0x42fa, 0x0000]],
      [row('i32', 'ABCD', 1, 10), '-200', [0xffff, 0xffec]],
    ];
    for (const [f, text, registers] of cases) {
      const e = encodeWords(text, f);
      expect(e, `${f.format} ${f.order} ${text}`).toEqual({ ok: true, registers });
      if (f.scale === 1 && f.format !== 'f64') expect(decodeValue(registers, f).text).toBe(text.replace(/ +$/, ''));
    }
  });

  it('refuses values the format cannot hold', () => {
    const cases: [ReturnType<typeof row>, string, string][] = [
      [row('i32'), '2147483648', 'int32'],
      [row('u32'), '-1', 'uint32'],
      [row('u32'), '1.5', 'uint32'],
      [row('i64'), '9223372036854775808', 'int64'],
      [row('u64'), '-1', 'uint64'],
      [row('f32'), '1e39', 'float_range'],
      [row('f32'), 'abc', 'float'],
      [row('f64'), '', 'empty'],
      [row('ascii', 'ABCD', 2), 'ABCDE', 'text_long'],
      [row('ascii', 'ABCD', 2), 'Жук', 'text'],
    ];
    for (const [f, text, reason] of cases) expect(encodeWords(text, f), `${f.format} ${text}`).toEqual({ ok: false, reason });
  });

  it('reads lists of registers and coils', () => {
    expect(parseWordList('1, 2 0x10;-1')).toEqual({ ok: true, values: [1, 2, 16, 0xffff] });
    expect(parseWordList('1 x')).toEqual({ ok: false, reason: 'not_a_number', at: 1 });
    expect(parseWordList(Array(124).fill('1').join(' '))).toEqual({ ok: false, reason: 'list_long' });
    expect(parseBitList('1011')).toEqual({ ok: true, values: [true, false, true, true] });
    expect(parseBitList('on off 1')).toEqual({ ok: true, values: [true, false, true] });
    expect(parseBitList('1 2')).toEqual({ ok: false, reason: 'bits', at: 1 });
    expect(parseBitList('')).toEqual({ ok: false, reason: 'empty' });
  });
});
