// Parsing of what the user types into number fields.

export type ParseResult = { ok: true; value: number } | { ok: false; reason: ValueProblem };
export type ValueProblem = 'empty' | 'not_a_number' | 'out_of_range';

const DEC = /^[0-9]+$/;
const HEX = /^0[xX][0-9a-fA-F]+$/;

/**
 * A register value for writing: 0..65535 in decimal or as 0x hex, or a signed
 * value -32768..-1, sent as its 16-bit two's complement (-1 is 0xFFFF).
 */
export function parseRegisterValue(text: string): ParseResult {
  const t = text.trim();
  if (t === '') return { ok: false, reason: 'empty' };
  let v: number;
  if (HEX.test(t)) v = parseInt(t.slice(2), 16);
  else if (DEC.test(t)) v = parseInt(t, 10);
  else if (/^-[0-9]+$/.test(t)) v = Number(t);
  else return { ok: false, reason: 'not_a_number' };
  if (!Number.isSafeInteger(v) || v > 0xffff || v < -0x8000) return { ok: false, reason: 'out_of_range' };
  return { ok: true, value: v < 0 ? v + 0x10000 : v };
}

/** A whole number in decimal (optionally negative) or as 0x hex; range is left to the caller. */
export function parseInteger(text: string): ParseResult {
  const t = text.trim();
  if (t === '') return { ok: false, reason: 'empty' };
  const v = HEX.test(t) ? parseInt(t.slice(2), 16) : /^-?[0-9]+$/.test(t) ? Number(t) : NaN;
  if (Number.isNaN(v)) return { ok: false, reason: 'not_a_number' };
  if (!Number.isSafeInteger(v)) return { ok: false, reason: 'out_of_range' };
  return { ok: true, value: v };
}

/** A decimal number such as a time-out in seconds; a comma is read as the decimal point. */
export function parseDecimal(text: string): ParseResult {
  const t = text.trim().replace(',', '.');
  if (t === '') return { ok: false, reason: 'empty' };
  if (!/^-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)$/.test(t)) return { ok: false, reason: 'not_a_number' };
  return { ok: true, value: Number(t) };
}

/**
 * Field errors of a 422 answer: "count: must be at most 125; unit: must be at least 1".
 * Parts without a field name are kept under the empty key.
 */
export function parseFieldErrors(detail: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const part of detail.split('; ')) {
    const p = part.trim();
    if (!p) continue;
    const m = /^([A-Za-z_][A-Za-z0-9_.[\]]*): (.*)$/s.exec(p);
    const key = m ? m[1] : '';
    const msg = m ? m[2] : p;
    const prev = out.get(key);
    out.set(key, prev ? `${prev}; ${msg}` : msg);
  }
  return out;
}
