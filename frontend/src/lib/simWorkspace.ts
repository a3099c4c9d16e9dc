// Simulated devices as the workspace file keeps them: settings, units, faults, generators
// and the contents of small table ranges. A file is read as hostile: what does not make
// sense is dropped, and there are bounds on how much is kept.

import { FAULT_KINDS, GENERATOR_FORMATS, TABLES, WAVES, type DeviceDefinition, type FaultDefinition, type GeneratorDefinition, type SimDevice, type SimFault, type SimGenerator } from './sim';
import type { TableKind } from './registers';

export interface SavedTable {
  unit: number;
  table: TableKind;
  address: number;
  values: number[];
}

export interface SavedSimDevice {
  name: string;
  transport: string;
  framing: string;
  listen: string;
  units: number[];
  /** A serial device's line settings, as Korvane reports them. */
  line?: Record<string, string | number>;
  faults: FaultDefinition[];
  generators: GeneratorDefinition[];
  tables: SavedTable[];
}

export const MAX_SAVED_DEVICES = 64;
const MAX_PER_DEVICE = 64;
/** Table contents kept per range: a small range, not a device image. */
export const MAX_SAVED_VALUES = 100;
const LINE_MEMBERS = ['port', 'baudrate', 'parity', 'stopbits', 'bytesize'] as const;
const FAULT_NUMBERS = ['count', 'probability', 'every', 'code', 'delay_ms'] as const;
const FAULT_FILTERS = { unit: 255, function: 127, address: 65535 } as const;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown, max: number): string | null => (typeof v === 'string' && v.length <= max ? v : null);
const int = (v: unknown, lo: number, hi: number): number | null => (Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi ? (v as number) : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function lineOf(d: Obj): Record<string, string | number> | undefined {
  const line: Record<string, string | number> = {};
  for (const k of LINE_MEMBERS) {
    const v = d[k];
    if ((typeof v === 'string' && v.length <= 200) || num(v) !== null) line[k] = v as string | number;
  }
  return Object.keys(line).length ? line : undefined;
}

function faultOf(v: unknown): FaultDefinition | null {
  if (!isObj(v) || !FAULT_KINDS.includes(v.kind as never)) return null;
  const f: FaultDefinition = { kind: v.kind as FaultDefinition['kind'] };
  for (const [k, most] of Object.entries(FAULT_FILTERS) as [keyof typeof FAULT_FILTERS, number][]) {
    const n = int(v[k], 0, most);
    if (n !== null) f[k] = n;
  }
  for (const k of FAULT_NUMBERS) {
    const n = num(v[k]);
    if (n !== null) f[k] = n;
  }
  if (typeof v.random_delay === 'boolean') f.random_delay = v.random_delay;
  return f;
}

function generatorOf(v: unknown): GeneratorDefinition | null {
  if (!isObj(v) || !WAVES.includes(v.wave as never) || !TABLES.includes(v.table as never)) return null;
  const unit = int(v.unit, 1, 247), address = int(v.address, 0, 65535);
  if (unit === null || address === null) return null;
  const g: GeneratorDefinition = { unit, table: v.table as TableKind, address, wave: v.wave as GeneratorDefinition['wave'] };
  for (const k of ['period_s', 'minimum', 'maximum'] as const) {
    const n = num(v[k]);
    if (n !== null) g[k] = n;
  }
  if (GENERATOR_FORMATS.includes(v.format as never)) g.format = v.format as GeneratorDefinition['format'];
  if (v.word_order === 'big' || v.word_order === 'little') g.word_order = v.word_order;
  return g;
}

function tableOf(v: unknown): SavedTable | null {
  if (!isObj(v) || !TABLES.includes(v.table as never) || !Array.isArray(v.values)) return null;
  const unit = int(v.unit, 1, 247), address = int(v.address, 0, 65535);
  if (unit === null || address === null || v.values.length === 0 || v.values.length > MAX_SAVED_VALUES) return null;
  const bits = v.table === 'coils' || v.table === 'discrete';
  const values = v.values.map((x) => int(x, 0, bits ? 1 : 65535));
  if (values.some((x) => x === null) || address + values.length > 65536) return null;
  return { unit, table: v.table as TableKind, address, values: values as number[] };
}

const list = <T>(v: unknown, of: (x: unknown) => T | null): T[] =>
  Array.isArray(v) ? v.slice(0, MAX_PER_DEVICE).map(of).filter((x): x is T => x !== null) : [];

/** The devices of a file that make sense; anything else is dropped. */
export function sanitizeSavedDevices(v: unknown): SavedSimDevice[] {
  if (!Array.isArray(v)) return [];
  const out: SavedSimDevice[] = [];
  for (const raw of v.slice(0, MAX_SAVED_DEVICES)) {
    if (!isObj(raw)) continue;
    const name = text(raw.name, 200), transport = text(raw.transport, 20), framing = text(raw.framing, 20), listen = text(raw.listen, 100);
    const units = Array.isArray(raw.units) ? raw.units.slice(0, 16).map((u) => int(u, 1, 247)) : [];
    if (name === null || !transport || !framing || listen === null || units.length === 0 || units.some((u) => u === null)) continue;
    const line = isObj(raw.line) ? lineOf(raw.line) : undefined;
    out.push({
      name,
      transport,
      framing,
      listen,
      units: units as number[],
      ...(line ? { line } : {}),
      faults: list(raw.faults, faultOf),
      generators: list(raw.generators, generatorOf),
      tables: list(raw.tables, tableOf),
    });
  }
  return out;
}

/** A running device as the file keeps it; `tables` are the non-empty ranges read from it. */
export function savedDevice(d: SimDevice, faults: SimFault[], generators: SimGenerator[], tables: SavedTable[] = []): SavedSimDevice {
  const line = lineOf(d);
  return {
    name: d.name,
    transport: d.transport,
    framing: d.framing,
    listen: d.listen,
    units: d.units.map((u) => u.unit),
    ...(line ? { line } : {}),
    faults: faults.map((f) => faultOf(f)).filter((f): f is FaultDefinition => f !== null),
    generators: generators.map((g) => generatorOf(g)).filter((g): g is GeneratorDefinition => g !== null),
    tables,
  };
}

/**
 * The range of `values` (read from `address` on) worth keeping: from the first value that is
 * not zero to the last; null when all are zero.
 */
export function keptRange(unit: number, table: TableKind, address: number, values: readonly (number | boolean)[]): SavedTable | null {
  const n = values.map((v) => (typeof v === 'boolean' ? (v ? 1 : 0) : v));
  const first = n.findIndex((v) => v !== 0);
  if (first < 0) return null;
  let last = n.length - 1;
  while (n[last] === 0) last--;
  return { unit, table, address: address + first, values: n.slice(first, last + 1) };
}

/** The device a saved one is running as: the same transport on the same address. */
export function runningAs(s: SavedSimDevice, running: readonly SimDevice[]): SimDevice | undefined {
  return running.find((d) => d.transport === s.transport && d.listen === s.listen);
}

/** What creating the saved device again sends. */
export function definitionOf(s: SavedSimDevice): DeviceDefinition {
  return { name: s.name, transport: s.transport, framing: s.framing, listen: s.listen, units: s.units.map((unit) => ({ unit })), ...(s.line ?? {}) };
}
