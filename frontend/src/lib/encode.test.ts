import { describe, expect, it } from 'vitest';
import type { Format } from './decode';
import { encodeSingle } from './encode';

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
