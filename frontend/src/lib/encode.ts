// Typed values for a single-register write (function 06), read in the format the
// register is shown in. Formats that span several registers need function 16.

import { widthOf, type Order, type RowFormat } from './decode';
import { parseDecimal, parseRegisterValue, type ParseResult } from './parse';

export type EncodeProblem = 'empty' | 'not_a_number' | 'out_of_range' | 'int16' | 'uint16' | 'bits' | 'multi' | 'list_long';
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

export type EncodedWords = { ok: true; registers: number[] } | { ok: false; reason: EncodeProblem | 'int32' | 'uint32' | 'int64' | 'uint64' | 'float' | 'text' | 'text_long' | 'float_range' };

const INT_BOUNDS = {
  i32: [-(2n ** 31n), 2n ** 31n - 1n],
  u32: [0n, 2n ** 32n - 1n],
  i64: [-(2n ** 63n), 2n ** 63n - 1n],
  u64: [0n, 2n ** 64n - 1n],
} as const;
const INT_REASON = { i32: 'int32', u32: 'uint32', i64: 'int64', u64: 'uint64' } as const;
const FLOAT32_MAX = 3.4028234663852886e38;

/** Registers in address order holding `bytes` (most significant first) in byte order `order`. */
export function registersOf(bytes: Uint8Array, order: Order): number[] {
  const n = bytes.length / 2;
  const wordsReversed = order === 'CDAB' || order === 'DCBA';
  const bytesSwapped = order === 'BADC' || order === 'DCBA';
  const out = new Array<number>(n);
  for (let i = 0; i < n; i++) {
    const hi = bytes[2 * i], lo = bytes[2 * i + 1];
    out[wordsReversed ? n - 1 - i : i] = bytesSwapped ? (lo << 8) | hi : (hi << 8) | lo;
  }
  return out;
}

/**
 * The registers to write (function 16) for `text` typed in format `f`, in the row's byte
 * order: 32/64-bit integers and floats, text over the row's registers (padded with NULs),
 * and the 16-bit forms as one register.
 */
export function encodeWords(text: string, f: RowFormat): EncodedWords {
  const w = widthOf(f);
  if (f.format === 'ascii') {
    // text is written as typed, not trimmed: blanks may matter to the device
    if (text.length > 2 * w) return { ok: false, reason: 'text_long' };
    if (!/^[\x20-\x7e]*$/.test(text)) return { ok: false, reason: 'text' };
    const bytes = new Uint8Array(2 * w);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return { ok: true, registers: registersOf(bytes, f.order) };
  }
  if (w === 1) {
    const one = encodeSingle(text, f);
    return one.ok ? { ok: true, registers: [one.value] } : one;
  }
  const t = text.trim();
  if (t === '') return { ok: false, reason: 'empty' };
  const k = f.scale ?? 1;
  const bytes = new Uint8Array(2 * w);
  const dv = new DataView(bytes.buffer);
  switch (f.format) {
    case 'f32':
    case 'f64': {
      // floats may be typed with an exponent (1.5e-3) and a decimal comma
      if (!/^[+-]?(?:[0-9]+(?:[.,][0-9]*)?|[.,][0-9]+)(?:[eE][+-]?[0-9]+)?$/.test(t)) return { ok: false, reason: 'float' };
      const v = Number(t.replace(',', '.')) / k;
      if (!Number.isFinite(v) || (f.format === 'f32' && Math.abs(v) > FLOAT32_MAX)) return { ok: false, reason: 'float_range' };
      if (f.format === 'f32') dv.setFloat32(0, v);
      else dv.setFloat64(0, v);
      break;
    }
    default: {
      const fmt = f.format as keyof typeof INT_BOUNDS;
      let v: bigint;
      if (k === 1) {
        if (!/^-?[0-9]+$/.test(t)) return { ok: false, reason: INT_REASON[fmt] };
        v = BigInt(t);
      } else {
        // typed in engineering units: the device holds value ÷ factor, rounded
        const p = parseDecimal(t);
        if (!p.ok) return { ok: false, reason: INT_REASON[fmt] };
        const r = Math.round(p.value / k);
        if (!Number.isSafeInteger(r)) return { ok: false, reason: 'out_of_range' };
        v = BigInt(r);
      }
      const [lo, hi] = INT_BOUNDS[fmt];
      if (v < lo || v > hi) return { ok: false, reason: INT_REASON[fmt] };
      if (w === 2) dv.setUint32(0, Number(BigInt.asUintN(32, v)));
      else dv.setBigUint64(0, BigInt.asUintN(64, v));
    }
  }
  return { ok: true, registers: registersOf(bytes, f.order) };
}

/** A list of register values typed for function 16: "1, 2 0x10 -3" (-32768..65535 or hex each). */
export function parseWordList(text: string, max = 123): { ok: true; values: number[] } | { ok: false; reason: EncodeProblem; at?: number } {
  const parts = text.split(/[\s,;]+/).filter(Boolean);
  if (parts.length === 0) return { ok: false, reason: 'empty' };
  if (parts.length > max) return { ok: false, reason: 'list_long' };
  const values: number[] = [];
  for (let i = 0; i < parts.length; i++) {
    const p = parseRegisterValue(parts[i]);
    if (!p.ok) return { ok: false, reason: p.reason, at: i };
    values.push(p.value);
  }
  return { ok: true, values };
}

/** A list of coil states typed for function 15: "1 0 1 1" or "1011" (1/0, on/off). */
export function parseBitList(text: string, max = 1968): { ok: true; values: boolean[] } | { ok: false; reason: EncodeProblem; at?: number } {
  const t = text.trim();
  const parts = /^[01]+$/.test(t) ? t.split('') : t.split(/[\s,;]+/).filter(Boolean);
  if (parts.length === 0) return { ok: false, reason: 'empty' };
  if (parts.length > max) return { ok: false, reason: 'list_long' };
  const values: boolean[] = [];
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i].toLowerCase();
    if (p === '1' || p === 'on' || p === 'true') values.push(true);
    else if (p === '0' || p === 'off' || p === 'false') values.push(false);
    else return { ok: false, reason: 'bits', at: i };
  }
  return { ok: true, values };
}
