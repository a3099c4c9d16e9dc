// The workspace: the language and the poll views, each with its own settings. It is
// kept across reloads per tab (sessionStorage), so two tabs watching two devices never
// overwrite each other; the last saved workspace of any tab (localStorage) only seeds
// a tab that has none yet. Whatever is stored is merged over the defaults field by
// field, so an old or hand-edited entry never breaks the page.

import type { Lang } from './i18n';
import type { ReadFunction, RtuParams, Transport } from './api';
import { FORMATS, MAX_ASCII_REGISTERS, ORDERS, type RowFormat } from './decode';

/** A row's format with the name and unit the user gave it. */
export interface RowLayout extends RowFormat {
  name: string;
  unit: string;
}

export const MAX_ROW_LAYOUTS = 1000;
const MAX_LABEL = 40;

/** The row layouts of stored settings that make sense; anything else is dropped. */
export function sanitizeRows(v: unknown): Record<string, RowLayout> {
  const out: Record<string, RowLayout> = {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  let n = 0;
  for (const [k, raw] of Object.entries(v as Record<string, unknown>)) {
    if (n >= MAX_ROW_LAYOUTS) break;
    const a = Number(k);
    if (!/^\d{1,5}$/.test(k) || a > 0xffff || !raw || typeof raw !== 'object') continue;
    const r = raw as Record<string, unknown>;
    if (!FORMATS.includes(r.format as never)) continue;
    const length = Number.isInteger(r.length) ? Math.min(Math.max(r.length as number, 1), MAX_ASCII_REGISTERS) : 1;
    out[String(a)] = {
      format: r.format as RowLayout['format'],
      order: ORDERS.includes(r.order as never) ? (r.order as RowLayout['order']) : 'ABCD',
      length,
      scale: typeof r.scale === 'number' && Number.isFinite(r.scale) && r.scale !== 0 ? r.scale : 1,
      name: typeof r.name === 'string' ? r.name.slice(0, MAX_LABEL) : '',
      unit: typeof r.unit === 'string' ? r.unit.slice(0, MAX_LABEL) : '',
    };
    n++;
  }
  return out;
}

/** The settings of one poll view. */
export interface Settings {
  /** Stable within a workspace: tells views apart while others are added or removed. */
  id: number;
  name: string;
  transport: Transport;
  host: string;
  tcpPort: string;
  /** "rtu", "ascii": RTU or ASCII frames over the network, for serial-to-Ethernet converters. */
  framing: 'mbap' | 'rtu' | 'ascii';
  /** What carries a network device's frames: a TCP connection or UDP datagrams. */
  link: 'tcp' | 'udp';
  unit: string;
  connectTimeout: string;
  serialPort: string;
  baudrate: string;
  parity: 'N' | 'E' | 'O';
  stopbits: string;
  bytesize: string;
  lineTimeout: string;
  fn: ReadFunction;
  address: string;
  count: string;
  /** How each register address is shown, by address; addresses not listed are unsigned 16-bit. */
  rows: Record<string, RowLayout>;
  interval: string;
  writeAddress: string;
  writeValue: string;
  /** Registers for function 16, as typed. */
  writeList: string;
  /** Coil states for function 15, as typed. */
  writeBits: string;
  trend: number[];
  /** The poll job Korvane runs for this view (0: none yet); it outlives the tab. */
  job: number;
  /** The job was polling when the view was last seen: a view restored without its job makes it again. */
  polling: boolean;
}

export const DEFAULTS: Settings = {
  id: 1,
  name: '',
  transport: 'tcp',
  host: '127.0.0.1',
  tcpPort: '5020',
  framing: 'mbap',
  link: 'tcp',
  unit: '1',
  connectTimeout: '3.0',
  serialPort: '',
  baudrate: '9600',
  parity: 'N',
  stopbits: '1',
  bytesize: '8',
  lineTimeout: '3.0',
  fn: 'holding',
  address: '0',
  count: '10',
  rows: {},
  interval: '1000',
  writeAddress: '0',
  writeValue: '0',
  writeList: '',
  writeBits: '',
  trend: [],
  job: 0,
  polling: false,
};

const CHOICES: Partial<Record<keyof Settings, readonly unknown[]>> = {
  transport: ['tcp', 'rtu'],
  parity: ['N', 'E', 'O'],
  framing: ['mbap', 'rtu', 'ascii'],
  link: ['tcp', 'udp'],
  fn: ['coils', 'discrete', 'holding', 'input'],
};

export const STORAGE_KEY = 'korvane.workspace.v2';
/** The single-view settings of earlier versions, read once and carried over. */
export const OLD_STORAGE_KEY = 'korvane.settings.v1';
export const MAX_VIEWS = 6;

export interface Workspace {
  lang: Lang;
  views: Settings[];
}

export const DEFAULT_WORKSPACE: Workspace = { lang: 'ru', views: [DEFAULTS] };

export function mergeSettings(stored: unknown): Settings {
  const out: Settings = { ...DEFAULTS, trend: [], rows: {} };
  if (!stored || typeof stored !== 'object') return out;
  const src = stored as Record<string, unknown>;
  for (const key of Object.keys(DEFAULTS) as (keyof Settings)[]) {
    const v = src[key];
    const def = DEFAULTS[key];
    if (v === undefined) continue;
    if (key === 'rows') {
      out.rows = sanitizeRows(v);
      continue;
    }
    if (key === 'trend') {
      if (Array.isArray(v)) out.trend = v.filter((x): x is number => Number.isInteger(x) && x >= 0).slice(0, 8);
      continue;
    }
    if (typeof v !== typeof def) continue;
    if ((key === 'id' || key === 'job') && !(Number.isSafeInteger(v) && (v as number) > 0)) continue;
    if (key === 'name') {
      out.name = (v as string).slice(0, 40);
      continue;
    }
    const choices = CHOICES[key];
    if (choices && !choices.includes(v)) continue;
    (out as unknown as Record<string, unknown>)[key] = v;
  }
  return out;
}

type Reader = Pick<Storage, 'getItem'> | undefined;
type Writer = Pick<Storage, 'setItem'> | undefined;

function session(): Storage | undefined {
  try {
    return globalThis.sessionStorage;
  } catch {
    return undefined;
  }
}

function shared(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

/**
 * A stored workspace, or the single-view settings of an earlier version (which become
 * its one view). Views get distinct ids; at most MAX_VIEWS are kept, at least one.
 */
export function mergeWorkspace(stored: unknown): Workspace {
  if (!stored || typeof stored !== 'object') return { lang: 'ru', views: [{ ...DEFAULTS }] };
  const src = stored as { lang?: unknown; views?: unknown };
  const lang: Lang = src.lang === 'en' ? 'en' : 'ru';
  const list = Array.isArray(src.views) ? src.views.slice(0, MAX_VIEWS) : [stored];
  const views: Settings[] = [];
  const seen = new Set<number>();
  for (const v of list) {
    const view = mergeSettings(v);
    if (seen.has(view.id)) view.id = Math.max(0, ...seen) + 1;
    seen.add(view.id);
    views.push(view);
  }
  return { lang, views: views.length ? views : [{ ...DEFAULTS }] };
}

/** A new view's id: one past the largest in use. */
export function nextViewId(w: Workspace): number {
  return Math.max(0, ...w.views.map((v) => v.id)) + 1;
}

/** This tab's workspace, else the last saved by any tab, else the defaults. */
export function loadWorkspace(tab: Reader = session(), last: Reader = shared()): Workspace {
  for (const storage of [tab, last]) {
    for (const key of [STORAGE_KEY, OLD_STORAGE_KEY]) {
      try {
        const raw = storage?.getItem(key);
        if (raw) return mergeWorkspace(JSON.parse(raw));
      } catch {
        // unreadable: try the next one
      }
    }
  }
  return mergeWorkspace(null);
}

export function saveWorkspace(w: Workspace, tab: Writer = session(), last: Writer = shared()): void {
  const text = JSON.stringify(w);
  for (const storage of [tab, last]) {
    try {
      storage?.setItem(STORAGE_KEY, text);
    } catch {
      // storage full or disabled: the workspace simply is not kept
    }
  }
}

/**
 * The settings with the serial fields of an open line, as the server reports it
 * (another tab may have opened it with other settings); the same object when they agree.
 */
export function withLineParams(s: Settings, p: Partial<RtuParams>): Settings {
  const next: Partial<Settings> = {};
  if (p.port !== undefined && p.port !== s.serialPort) next.serialPort = p.port;
  if (p.baudrate !== undefined && String(p.baudrate) !== s.baudrate) next.baudrate = String(p.baudrate);
  if ((p.parity === 'N' || p.parity === 'E' || p.parity === 'O') && p.parity !== s.parity) next.parity = p.parity;
  if (p.stopbits !== undefined && String(p.stopbits) !== s.stopbits) next.stopbits = String(p.stopbits);
  if (p.bytesize !== undefined && String(p.bytesize) !== s.bytesize) next.bytesize = String(p.bytesize);
  if (p.timeout !== undefined && Number(s.lineTimeout.replace(',', '.')) !== p.timeout) next.lineTimeout = String(p.timeout);
  return Object.keys(next).length ? { ...s, ...next } : s;
}
