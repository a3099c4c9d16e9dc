import { describe, expect, it } from 'vitest';
import { addressOfNumber, registerNumber } from './registers';

describe('register numbers', () => {
  it('numbers registers from 1 with the table prefix, six digits past 9999', () => {
    expect(registerNumber('holding', 0)).toBe('40001');
    expect(registerNumber('holding', 9998)).toBe('49999');
    expect(registerNumber('holding', 9999)).toBe('410000');
    expect(registerNumber('holding', 65535)).toBe('465536');
    expect(registerNumber('input', 4)).toBe('30005');
    expect(registerNumber('discrete', 0)).toBe('10001');
    expect(registerNumber('coils', 12)).toBe('00013');
  });

  it('reads a typed register number back as the protocol address it stands for', () => {
    const cases: [Parameters<typeof addressOfNumber>[0], number, number | null][] = [
      ['holding', 40001, 0],
      ['holding', 40100, 99],
      ['holding', 49999, 9998],
      ['holding', 400001, 0],
      ['holding', 465536, 65535],
      ['holding', 40000, null],
      ['holding', 30001, null],
      ['holding', 100, null],
      ['input', 30001, 0],
      ['input', 300010, 9],
      ['discrete', 10001, 0],
      ['coils', 1, null],
    ];
    for (const [kind, typed, address] of cases) expect(addressOfNumber(kind, typed), `${kind} ${typed}`).toBe(address);
    // every number the table prints reads back to its own address
    for (const a of [0, 1, 9998, 9999, 65535]) expect(addressOfNumber('holding', Number(registerNumber('holding', a)))).toBe(a);
  });
});
