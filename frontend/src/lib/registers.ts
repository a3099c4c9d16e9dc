// Register numbers as device manuals print them, next to the protocol addresses
// the requests carry.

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

/**
 * When a typed start address looks like a register number of the table being read
 * (40001 for holding registers, 300010 for input registers, ...), the protocol
 * address it stands for; otherwise null. Coil numbers (00001) cannot be told from
 * addresses and give none.
 */
export function addressOfNumber(kind: TableKind, typed: number): number | null {
  const prefix = NUMBER_PREFIX[kind];
  if (prefix === 0 || !Number.isInteger(typed)) return null;
  const five = prefix * 10000 + 1;
  if (typed >= five && typed < five + 9999) return typed - five;
  const six = prefix * 100000 + 1;
  if (typed >= six && typed < six + 65536) return typed - six;
  return null;
}
