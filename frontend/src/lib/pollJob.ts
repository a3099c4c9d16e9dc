// A poll view as the job Korvane runs for it: the view's device, range, interval and row
// formats become the job's definition. The page keeps decoding samples itself (a changed
// format shows at once); the job's rows decode its history and CSV.

import type { Key } from './i18n';
import { buildRequest } from './request';
import type { ReadFunction } from './api';
import type { PollDefinition, PollFunction, PollJob, PollRow } from './polls';
import type { Settings } from './settings';

export const MIN_INTERVAL_MS = 100;
const MAX_NAME = 200;

export const JOB_FUNCTIONS: Record<ReadFunction, PollFunction> = {
  holding: 'read_holding',
  input: 'read_input',
  coils: 'read_coils',
  discrete: 'read_discrete',
};

/** The page's read function of a job's, or null for one it does not know. */
export function viewFunction(f: unknown): ReadFunction | null {
  for (const [view, job] of Object.entries(JOB_FUNCTIONS)) if (job === f) return view as ReadFunction;
  return null;
}

// Korvane names two formats differently; "bin" shows the register as it is.
const JOB_FORMATS: Record<string, string> = { s16: 'i16', bin: 'u16' };

/** The job's rows: the view's formats of the registers it reads (a bit read has none). */
export function jobRows(s: Settings, address: number, count: number): PollRow[] {
  if (s.fn !== 'holding' && s.fn !== 'input') return [];
  const rows: PollRow[] = [];
  for (const [key, r] of Object.entries(s.rows)) {
    const a = Number(key);
    if (a < address || a >= address + count) continue;
    const row: PollRow = { address: a, format: JOB_FORMATS[r.format] ?? r.format, order: r.order, name: r.name, unit: r.unit, factor: r.scale ?? 1, offset: 0 };
    if (r.format === 'ascii') row.length = r.length;
    rows.push(row);
  }
  return rows.sort((x, y) => x.address - y.address);
}

/** A name Korvane takes: no control characters, 1..200 characters. */
export function jobName(s: Settings, fallback: string): string {
  // eslint-disable-next-line no-control-regex
  const name = s.name.replace(/[\x00-\x1f]/g, ' ').trim() || fallback;
  return name.slice(0, MAX_NAME);
}

export type JobDefinitionOutcome = { ok: true; definition: PollDefinition } | { ok: false; problems: Partial<Record<keyof Settings, Key>> };

/** The job a view's form asks for, or the fields that keep it from being one. */
export function jobDefinition(s: Settings, fallbackName: string): JobDefinitionOutcome {
  const built = buildRequest('read', s);
  const interval = /^\s*\d+\s*$/.test(s.interval) ? Number(s.interval) : NaN;
  const problems: Partial<Record<keyof Settings, Key>> = built.ok ? {} : { ...built.problems };
  if (!(interval >= MIN_INTERVAL_MS)) problems.interval = 'v_interval';
  if (!built.ok || Object.keys(problems).length > 0) return { ok: false, problems };
  const body = built.body;
  const address = body.address as number;
  const count = body.count as number;
  const common = {
    name: jobName(s, fallbackName),
    function: JOB_FUNCTIONS[s.fn],
    address,
    count,
    interval_ms: interval,
    rows: jobRows(s, address, count),
    record: true,
  };
  if (s.transport === 'rtu') return { ok: true, definition: { ...common, rtu: { port: s.serialPort.trim(), unit: body.unit as number } } };
  return {
    ok: true,
    definition: {
      ...common,
      host: body.host as string,
      port: body.port as number,
      unit: body.unit as number,
      framing: s.framing,
      transport: s.link,
      connect_timeout: body.connect_timeout as number,
      response_timeout: body.response_timeout as number,
      keep_alive: true,
    },
  };
}

/** Where a job reads: its device and range, as the running-jobs list shows it. */
export function jobTarget(job: PollJob): string {
  const device = job.rtu ? `rtu ${job.rtu.port || '—'} unit ${job.rtu.unit}` : `tcp ${job.host}:${job.port} unit ${job.unit}`;
  return `${device} · ${job.function} ${job.address}+${job.count} · ${job.interval_ms} ms`;
}

/** Whether the job still reads what the view asks (device, function, range): its samples fit the view's table. */
export function sameReading(job: PollJob, d: PollDefinition): boolean {
  const device = d.rtu
    ? !!job.rtu && job.rtu.unit === d.rtu.unit && (job.rtu.port ?? '') === (d.rtu.port ?? '')
    : !job.rtu && job.host === d.host && job.port === d.port && job.unit === d.unit && job.framing === d.framing && (job.transport ?? 'tcp') === (d.transport ?? 'tcp');
  return device && job.function === d.function && job.address === d.address && job.count === d.count;
}
