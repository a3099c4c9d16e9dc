// Views of 16-bit register values and of 32-bit values spread over register pairs.
//
// The server hands registers back after applying the byte settings of the request:
// byte_order "little" exchanges the two bytes of each register, word_swap exchanges
// the registers of each pair. The client always joins a pair as (first << 16) | second,
// so with the device sending A B | C D on the wire the joined value holds, by settings:
//   big, no swap -> ABCD   little, no swap -> BADC
//   big, swap    -> CDAB   little, swap    -> DCBA

export type ByteOrder = 'big' | 'little';
export type WordOrderName = 'ABCD' | 'BADC' | 'CDAB' | 'DCBA';

export function orderName(byteOrder: ByteOrder, wordSwap: boolean): WordOrderName {
  if (byteOrder === 'little') return wordSwap ? 'DCBA' : 'BADC';
  return wordSwap ? 'CDAB' : 'ABCD';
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

export interface Pair32 {
  /** Index of the first register of the pair within the read. */
  index: number;
  /** Joined value as unsigned 32-bit. */
  raw: number;
  hex: string;
  uint32: number;
  int32: number;
  float32: number;
}

export function join32(first: number, second: number): number {
  return (((first & 0xffff) << 16) | (second & 0xffff)) >>> 0;
}

const scratch = new DataView(new ArrayBuffer(4));

export function decodePair(first: number, second: number, index = 0): Pair32 {
  const raw = join32(first, second);
  scratch.setUint32(0, raw);
  return {
    index,
    raw,
    hex: '0x' + raw.toString(16).toUpperCase().padStart(8, '0'),
    uint32: raw,
    int32: scratch.getInt32(0),
    float32: scratch.getFloat32(0),
  };
}

/** Pairs (0,1), (2,3), ... of the registers as read; an odd last register has no pair. */
export function pairs32(registers: readonly number[]): Pair32[] {
  const out: Pair32[] = [];
  for (let i = 0; i + 1 < registers.length; i += 2) out.push(decodePair(registers[i], registers[i + 1], i));
  return out;
}

/** Shortest text that reads back to the same float32; NaN and infinities by name. */
export function formatFloat32(f: number): string {
  if (Number.isNaN(f)) return 'NaN';
  if (!Number.isFinite(f)) return f > 0 ? '+Inf' : '-Inf';
  if (f === 0) return Object.is(f, -0) ? '-0' : '0';
  for (let p = 1; p <= 9; p++) {
    const s = f.toPrecision(p);
    if (Math.fround(Number(s)) === f) return String(Number(s));
  }
  return String(f);
}

export type TableKind = 'coils' | 'discrete' | 'holding' | 'input';

const NUMBER_PREFIX: Record<TableKind, number> = { coils: 0, discrete: 1, input: 3, holding: 4 };

/**
 * The 1-based reference engineers read off device manuals: 40001 for holding
 * register 0, 30001 for input register 0, 10001 for discrete input 0, 00001 for coil 0.
 * Addresses past 9998 take the six-digit form (400001 + address).
 */
export function registerNumber(kind: TableKind, address: number): string {
  const n = address + 1;
  const prefix = NUMBER_PREFIX[kind];
  if (n <= 9999) return String(prefix) + String(n).padStart(4, '0');
  return String(prefix) + String(n).padStart(5, '0');
}
