// Typed values for a single-register write (function 06), read in the format the
// register is shown in. Formats that span several registers need function 16.

import { widthOf, type RowFormat } from './decode';
import { parseDecimal, parseRegisterValue, type ParseResult } from './parse';

export type EncodeProblem = 'empty' | 'not_a_number' | 'out_of_range' | 'int16' | 'uint16' | 'bits' | 'multi';
export type Encoded = { ok: true; value: number } | { ok: false; reason: EncodeProblem };

const fromParse = (p: ParseResult): Encoded => (p.ok ? p : { ok: false, reason: p.reason });

/** The 16-bit word to write for `text` typed in format `f` (no format: any of -32768..65535 or hex). */
export function encodeSingle(text: string, f: RowFormat | undefined): Encoded {
  const t = text.trim();
  if (!f) return fromParse(parseRegisterValue(t));
  if (widthOf(f) > 1 || f.format === 'ascii') return { ok: false, reason: 'multi' };
  if (t === '') return { ok: false, reason: 'empty' };
  const k = f.scale ?? 1;
  if (k !== 1 && (f.format === 'u16' || f.format === 's16')) {
    // typed in engineering units: the register holds value ÷ factor, rounded
    const p = parseDecimal(t);
    if (!p.ok) return { ok: false, reason: f.format === 's16' ? 'int16' : 'uint16' };
    return encodeSingle(String(Math.round(p.value / k)), { ...f, scale: 1 });
  }
  switch (f.format) {
    case 'u16': {
      if (!/^(?:[0-9]+|0[xX][0-9a-fA-F]+)$/.test(t)) return { ok: false, reason: 'uint16' };
      return fromParse(parseRegisterValue(t));
    }
    case 's16': {
      if (!/^-?[0-9]+$/.test(t)) return { ok: false, reason: 'int16' };
      const v = Number(t);
      if (v < -0x8000 || v > 0x7fff) return { ok: false, reason: 'int16' };
      return { ok: true, value: v & 0xffff };
    }
    case 'bin':
    case 'bits': {
      const bits = t.replace(/^0[bB]/, '').replace(/[\s_]/g, '');
      if (!/^[01]{1,16}$/.test(bits)) return { ok: false, reason: 'bits' };
      return { ok: true, value: parseInt(bits, 2) };
    }
    default: {
      // hex: with or without 0x
      const h = /^0[xX]/.test(t) ? t : '0x' + t;
      return fromParse(parseRegisterValue(h));
    }
  }
}
