// A value typed into a row of a simulated table, as the registers it writes: the row's
// format decides how many (a float32 writes two) and in which byte order.

import { DEFAULT_ROW, rawHex, type RowFormat } from './decode';
import { encodeWords, type EncodedWords } from './encode';
import type { Key } from './i18n';

export type RowEdit = { ok: true; registers: number[]; preview: string } | { ok: false; reason: Key };

/** The registers `text` typed in format `f` writes, with their hex as the screen shows it before writing. */
export function encodeRowEdit(text: string, f: RowFormat = DEFAULT_ROW): RowEdit {
  const e: EncodedWords = encodeWords(text, f);
  if (!e.ok) return { ok: false, reason: `v_${e.reason}` as Key };
  return { ok: true, registers: e.registers, preview: rawHex(e.registers) };
}
