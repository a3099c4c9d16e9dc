// The table of decoding cases that the server's history decoding is tested against too:
// both sides must show the same text for the same registers.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { decodeValue, scaled, widthOf, type Format, type Order, type RowFormat } from './decode';

interface Case {
  registers: number[];
  format: Format;
  order?: Order;
  length?: number;
  factor?: number;
  text: string;
}

const table = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../../tests/data/row_decoding_cases.json', import.meta.url)), 'utf8'),
) as { cases: Case[] };

describe('shared decoding cases', () => {
  it.each(table.cases.map((c) => [`${c.format} ${c.order ?? 'ABCD'} ${c.registers.join(',')} ×${c.factor ?? 1}`, c] as const))(
    '%s',
    (_name, c) => {
      const f: RowFormat = { format: c.format, order: c.order ?? 'ABCD', length: c.length ?? 1, scale: c.factor };
      expect(widthOf(f)).toBe(c.registers.length);
      expect(scaled(decodeValue(c.registers, f), f).text).toBe(c.text);
    },
  );
});
