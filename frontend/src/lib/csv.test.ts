import { describe, expect, it } from 'vitest';
import { csvField, localTimestamp, toCsv } from './csv';

describe('CSV', () => {
  it('quotes only fields that need it and doubles quotes', () => {
    const cases: [unknown, string][] = [
      ['plain', 'plain'],
      [42, '42'],
      [-1.5, '-1.5'],
      [true, 'true'],
      [null, ''],
      [undefined, ''],
      ['a,b', '"a,b"'],
      ['say "hi"', '"say ""hi"""'],
      ['line1\nline2', '"line1\nline2"'],
      ['cr\r', '"cr\r"'],
      [' padded', '" padded"'],
      ['Ошибка чтения регистра: неверный адрес', 'Ошибка чтения регистра: неверный адрес'],
      ['Ошибка; "код", 2', '"Ошибка; ""код"", 2"'],
    ];
    for (const [v, want] of cases) expect(csvField(v as never), String(v)).toBe(want);
  });

  it('builds a header and rows with CRLF line ends', () => {
    expect(toCsv(['a', 'b'], [[1, 'x,y'], [2, '']])).toBe('a,b\r\n1,"x,y"\r\n2,\r\n');
  });

  it('writes local time with its offset', () => {
    const d = new Date(2026, 11, 15, 9, 5, 7, 42);
    const off = -d.getTimezoneOffset();
    const sign = off >= 0 ? '+' : '-';
    const hh = String(Math.floor(Math.abs(off) / 60)).padStart(2, '0');
    const mm = String(Math.abs(off) % 60).padStart(2, '0');
    expect(localTimestamp(d)).toBe(`2026-12-15T09:05:07.042${sign}${hh}:${mm}`);
    expect(new Date(localTimestamp(d)).getTime()).toBe(d.getTime());
  });
});
