// Decoding of registers read raw (as the device sent them, high byte first, in
// address order) into the values a device manual describes: 16-bit forms, 32- and
// 64-bit integers and floats in any of the four byte orders, ASCII text, status bits.
//
// The registers of a value hold the bytes A B | C D | E F | G H on the wire. An order
// names the bytes of the value from the most significant one:
//   ABCD (ABCDEFGH)  as sent                  BADC (BADCFEHG)  bytes of each register swapped
//   CDAB (GHEFCDAB)  registers in reverse     DCBA (HGFEDCBA)  both

export type Order = 'ABCD' | 'BADC' | 'CDAB' | 'DCBA';
export const ORDERS: readonly Order[] = ['ABCD', 'BADC', 'CDAB', 'DCBA'];

export type Format = 'u16' | 's16' | 'hex' | 'bin' | 'bits' | 'i32' | 'u32' | 'f32' | 'i64' | 'u64' | 'f64' | 'ascii';
export const FORMATS: readonly Format[] = ['u16', 's16', 'hex', 'bin', 'bits', 'i32', 'u32', 'f32', 'i64', 'u64', 'f64', 'ascii'];

/** How one row (and the registers after it that the value spans) is shown. */
export interface RowFormat {
  format: Format;
  order: Order;
  /** Registers of an ASCII text, 1..64. */
  length: number;
  /** Engineering factor for numeric formats: shown value = decoded value × scale (1 when absent). */
  scale?: number;
}

export const DEFAULT_ROW: RowFormat = { format: 'u16', order: 'ABCD', length: 1 };
export const MAX_ASCII_REGISTERS = 64;

/** How many registers a value of this format spans. */
export function widthOf(f: RowFormat): number {
  switch (f.format) {
    case 'i32':
    case 'u32':
    case 'f32':
      return 2;
    case 'i64':
    case 'u64':
    case 'f64':
      return 4;
    case 'ascii':
      return Math.min(Math.max(Math.trunc(f.length) || 1, 1), MAX_ASCII_REGISTERS);
    default:
      return 1;
  }
}

/** The order's 64-bit counterpart name, for labels. */
export function orderLabel(order: Order, width: number): string {
  if (width < 4) return order;
  return { ABCD: 'ABCDEFGH', BADC: 'BADCFEHG', CDAB: 'GHEFCDAB', DCBA: 'HGFEDCBA' }[order];
}

/** Bytes of the value, most significant first, from its registers in address order. */
export function valueBytes(registers: readonly number[], order: Order): Uint8Array {
  const wordsReversed = order === 'CDAB' || order === 'DCBA';
  const bytesSwapped = order === 'BADC' || order === 'DCBA';
  const out = new Uint8Array(registers.length * 2);
  for (let i = 0; i < registers.length; i++) {
    const r = registers[wordsReversed ? registers.length - 1 - i : i] & 0xffff;
    const hi = r >> 8, lo = r & 0xff;
    out[2 * i] = bytesSwapped ? lo : hi;
    out[2 * i + 1] = bytesSwapped ? hi : lo;
  }
  return out;
}

export function toSigned16(v: number): number {
  const w = v & 0xffff;
  return w >= 0x8000 ? w - 0x10000 : w;
}

export function hex16(v: number): string {
  return '0x' + (v & 0xffff).toString(16).toUpperCase().padStart(4, '0');
}

/** Sixteen bits in groups of four, most significant first: "0001 0010 0011 0100". */
export function bin16(v: number): string {
  const s = (v & 0xffff).toString(2).padStart(16, '0');
  return `${s.slice(0, 4)} ${s.slice(4, 8)} ${s.slice(8, 12)} ${s.slice(12)}`;
}

/** Numbers of the bits that are set, lowest first: "0 3 15"; "–" when none. */
export function setBits(v: number): string {
  const on: number[] = [];
  for (let b = 0; b < 16; b++) if (v & (1 << b)) on.push(b);
  return on.length ? on.join(' ') : '–';
}

/** Shortest text that reads back to the same float32; NaN and infinities by name. */
export function formatFloat32(f: number): string {
  return shortestFloat(f, (x) => Math.fround(x));
}

/** Shortest text that reads back to the same float64. */
export function formatFloat64(f: number): string {
  return shortestFloat(f, (x) => x);
}

function shortestFloat(f: number, round: (x: number) => number): string {
  if (Number.isNaN(f)) return 'NaN';
  if (!Number.isFinite(f)) return f > 0 ? '+Inf' : '-Inf';
  if (f === 0) return Object.is(f, -0) ? '-0' : '0';
  for (let p = 1; p <= 17; p++) {
    const s = f.toPrecision(p);
    if (round(Number(s)) === f) return String(Number(s));
  }
  return String(f);
}

/** Printable ASCII as is, other bytes as \xNN; NULs at the end are padding and dropped. */
export function asciiText(bytes: Uint8Array): string {
  let end = bytes.length;
  while (end > 0 && bytes[end - 1] === 0) end--;
  let s = '';
  for (let i = 0; i < end; i++) {
    const b = bytes[i];
    s += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '\\x' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return s;
}

export interface Decoded {
  /** The value as text, for the table and CSV. */
  text: string;
  /** The value as a number for the trend; null for text. */
  num: number | null;
}

/**
 * Decodes one value from its registers (exactly `widthOf(f)` of them, in address order).
 * 64-bit integers beyond 2^53 are shown exactly; their trend value is the nearest double.
 */
export function decodeValue(registers: readonly number[], f: RowFormat): Decoded {
  const r0 = registers[0] & 0xffff;
  switch (f.format) {
    case 'u16':
      return { text: String(r0), num: r0 };
    case 's16':
      return { text: String(toSigned16(r0)), num: toSigned16(r0) };
    case 'hex':
      return { text: hex16(r0), num: r0 };
    case 'bin':
      return { text: bin16(r0), num: r0 };
    case 'bits':
      return { text: setBits(r0), num: r0 };
    case 'ascii':
      return { text: asciiText(valueBytes(registers, f.order)), num: null };
  }
  const dv = new DataView(valueBytes(registers, f.order).buffer);
  switch (f.format) {
    case 'i32':
      return { text: String(dv.getInt32(0)), num: dv.getInt32(0) };
    case 'u32':
      return { text: String(dv.getUint32(0)), num: dv.getUint32(0) };
    case 'f32': {
      const v = dv.getFloat32(0);
      return { text: formatFloat32(v), num: Number.isFinite(v) ? v : null };
    }
    case 'i64': {
      const v = dv.getBigInt64(0);
      return { text: v.toString(), num: Number(v) };
    }
    case 'u64': {
      const v = dv.getBigUint64(0);
      return { text: v.toString(), num: Number(v) };
    }
    case 'f64': {
      const v = dv.getFloat64(0);
      return { text: formatFloat64(v), num: Number.isFinite(v) ? v : null };
    }
  }
}

const SCALED: readonly Format[] = ['u16', 's16', 'i32', 'u32', 'f32', 'i64', 'u64', 'f64'];

/** Whether a format's value is a number the row's factor applies to. */
export function isScalable(f: Format): boolean {
  return SCALED.includes(f);
}

/** A decoded value times the row's factor, shown without binary noise (0.1 × 3 is 0.3). */
export function scaled(d: Decoded, f: RowFormat): Decoded {
  const k = f.scale ?? 1;
  if (k === 1 || d.num === null || !isScalable(f.format)) return d;
  const v = Number((d.num * k).toPrecision(12));
  return { text: String(v), num: v };
}

/** The hex of a value's registers in address order, as read: "0x1234 ABCD". */
export function rawHex(registers: readonly number[]): string {
  return '0x' + registers.map((r) => (r & 0xffff).toString(16).toUpperCase().padStart(4, '0')).join(' ');
}

export interface DecodedRow {
  address: number;
  /** The register as read. */
  raw: number;
  /** Where this row's value starts: the row itself, or an earlier row whose value spans it. */
  start: number;
  format: RowFormat;
  /** Present on the first row of a value whose registers were all read. */
  value?: Decoded;
  /** The value needs registers past the end of the read. */
  cut?: boolean;
}

/**
 * Decodes a read of `registers` starting at `first` with per-address formats. A value
 * spanning several registers shows on its first row; the rows it covers refer back to
 * it, and a format set on a covered row waits until that value no longer covers it.
 */
export function decodeRows(first: number, registers: readonly number[], formats: Readonly<Record<number, RowFormat>>): DecodedRow[] {
  const rows: DecodedRow[] = [];
  let i = 0;
  while (i < registers.length) {
    const address = first + i;
    const f = formats[address] ?? DEFAULT_ROW;
    const w = widthOf(f);
    if (i + w > registers.length) {
      rows.push({ address, raw: registers[i], start: address, format: f, cut: true });
      i++;
      continue;
    }
    rows.push({ address, raw: registers[i], start: address, format: f, value: scaled(decodeValue(registers.slice(i, i + w), f), f) });
    for (let k = 1; k < w; k++) rows.push({ address: address + k, raw: registers[i + k], start: address, format: f });
    i += w;
  }
  return rows;
}
