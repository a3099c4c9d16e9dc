import { describe, expect, it } from 'vitest';
import { parseDecimal, parseFieldErrors, parseInteger, parseRegisterValue } from './parse';

describe('register value for writing', () => {
  const good: [string, number][] = [
    ['0', 0],
    ['65535', 65535],
    [' 42 ', 42],
    ['0x0', 0],
    ['0xFFFF', 65535],
    ['0xabcd', 0xabcd],
    ['0X1A', 26],
    ['007', 7],
    ['-1', 0xffff],
    ['-32768', 0x8000],
  ];
  for (const [text, value] of good) {
    it(`accepts ${JSON.stringify(text)}`, () => expect(parseRegisterValue(text)).toEqual({ ok: true, value }));
  }
  const bad: [string, string][] = [
    ['', 'empty'],
    ['   ', 'empty'],
    ['65536', 'out_of_range'],
    ['0x10000', 'out_of_range'],
    ['99999999999999999999', 'out_of_range'],
    ['-32769', 'out_of_range'],
    ['-0x1', 'not_a_number'],
    ['1.5', 'not_a_number'],
    ['1e3', 'not_a_number'],
    ['0x', 'not_a_number'],
    ['0xG1', 'not_a_number'],
    ['12abc', 'not_a_number'],
    ['+5', 'not_a_number'],
  ];
  for (const [text, reason] of bad) {
    it(`rejects ${JSON.stringify(text)} as ${reason}`, () => expect(parseRegisterValue(text)).toEqual({ ok: false, reason }));
  }
});

describe('number fields', () => {
  it('reads whole numbers, negatives and hex included, and nothing else', () => {
    expect(parseInteger('125')).toEqual({ ok: true, value: 125 });
    expect(parseInteger('-1')).toEqual({ ok: true, value: -1 });
    expect(parseInteger('1.0').ok).toBe(false);
    expect(parseInteger('0x10')).toEqual({ ok: true, value: 16 });
    expect(parseInteger(' 0XfFfF ')).toEqual({ ok: true, value: 65535 });
    expect(parseInteger('0x').ok).toBe(false);
    expect(parseInteger('10h').ok).toBe(false);
    expect(parseInteger('').ok).toBe(false);
  });
  it('reads decimals with a point or a comma', () => {
    expect(parseDecimal('0.5')).toEqual({ ok: true, value: 0.5 });
    expect(parseDecimal('1,5')).toEqual({ ok: true, value: 1.5 });
    expect(parseDecimal('3')).toEqual({ ok: true, value: 3 });
    expect(parseDecimal('.5')).toEqual({ ok: true, value: 0.5 });
    expect(parseDecimal('abc').ok).toBe(false);
    expect(parseDecimal('1.2.3').ok).toBe(false);
  });
});

describe('field errors of a rejected body', () => {
  it('maps each "field: reason" part to its field', () => {
    const m = parseFieldErrors('count: must be at most 125; unit: must be at least 1');
    expect([...m]).toEqual([
      ['count', 'must be at most 125'],
      ['unit', 'must be at least 1'],
    ]);
  });
  it('joins two reasons for one field and keeps unnamed parts under the empty key', () => {
    const m = parseFieldErrors('port: field required; port: must be a string; body is not a JSON object');
    expect(m.get('port')).toBe('field required; must be a string');
    expect(m.get('')).toBe('body is not a JSON object');
  });
  it('keeps a colon inside the reason', () => {
    expect(parseFieldErrors('parity: must match pattern: ^[NEO]$').get('parity')).toBe('must match pattern: ^[NEO]$');
  });
});
