// Settings kept across reloads in localStorage. Whatever is stored is merged over
// the defaults field by field, so an old or hand-edited entry never breaks the page.

import type { Lang } from './i18n';
import type { ReadFunction, Transport } from './api';
import type { ByteOrder } from './registers';

export interface Settings {
  lang: Lang;
  transport: Transport;
  host: string;
  tcpPort: string;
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
  byteOrder: ByteOrder;
  wordSwap: boolean;
  interval: string;
  writeAddress: string;
  writeValue: string;
  trend: number[];
}

export const DEFAULTS: Settings = {
  lang: 'ru',
  transport: 'tcp',
  host: '127.0.0.1',
  tcpPort: '5020',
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
  byteOrder: 'big',
  wordSwap: false,
  interval: '1000',
  writeAddress: '0',
  writeValue: '0',
  trend: [],
};

const CHOICES: Partial<Record<keyof Settings, readonly unknown[]>> = {
  lang: ['ru', 'en'],
  transport: ['tcp', 'rtu'],
  parity: ['N', 'E', 'O'],
  fn: ['coils', 'discrete', 'holding', 'input'],
  byteOrder: ['big', 'little'],
};

export const STORAGE_KEY = 'korvane.settings.v1';

export function mergeSettings(stored: unknown): Settings {
  const out: Settings = { ...DEFAULTS, trend: [] };
  if (!stored || typeof stored !== 'object') return out;
  const src = stored as Record<string, unknown>;
  for (const key of Object.keys(DEFAULTS) as (keyof Settings)[]) {
    const v = src[key];
    const def = DEFAULTS[key];
    if (v === undefined) continue;
    if (key === 'trend') {
      if (Array.isArray(v)) out.trend = v.filter((x): x is number => Number.isInteger(x) && x >= 0).slice(0, 8);
      continue;
    }
    if (typeof v !== typeof def) continue;
    const choices = CHOICES[key];
    if (choices && !choices.includes(v)) continue;
    (out as unknown as Record<string, unknown>)[key] = v;
  }
  return out;
}

export function loadSettings(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): Settings {
  try {
    const raw = storage?.getItem(STORAGE_KEY);
    return mergeSettings(raw ? JSON.parse(raw) : null);
  } catch {
    return mergeSettings(null);
  }
}

export function saveSettings(s: Settings, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(STORAGE_KEY, JSON.stringify(s));
  } catch {
    // storage full or disabled: the settings simply are not kept
  }
}
