import type { ScanAnswer } from './scan';
import type { TrafficAnswer } from './traffic';

// The HTTP side of the client: every request goes through `call`, which times it,
// bounds its wait and turns any answer into one outcome record for the log and the UI.

export interface ApiError {
  /** HTTP status, 0 when no answer came (network failure or client-side time-out). */
  status: number;
  code: string;
  detail: string;
}

export type Outcome<T> =
  | { ok: true; status: number; data: T; ms: number }
  | { ok: false; status: number; error: ApiError; ms: number };

export interface LogSink {
  (entry: { at: Date; method: string; route: string; status: number; ms: number; outcome: string; detail: string }): void;
}

/** In the dev server the API lives on the back end's own origin; built, it is same-origin. */
export const API_BASE: string = import.meta.env?.DEV ? 'http://127.0.0.1:8000' : '';

export const NETWORK_ERROR = 'NETWORK_ERROR';
export const CLIENT_TIMEOUT = 'CLIENT_TIMEOUT';
export const BAD_ANSWER = 'BAD_ANSWER';

function errorFromBody(status: number, body: unknown): ApiError {
  const err = (body as { error?: { code?: unknown; detail?: unknown } } | null)?.error;
  if (err && typeof err.code === 'string') {
    return { status, code: err.code, detail: typeof err.detail === 'string' ? err.detail : JSON.stringify(err.detail ?? '') };
  }
  return { status, code: BAD_ANSWER, detail: typeof body === 'string' ? body.slice(0, 300) : JSON.stringify(body)?.slice(0, 300) ?? '' };
}

/**
 * Judges a parsed answer. An answer is a success only when its status is 2xx and
 * its "ok" member is not false (the port list reports failure with status 200).
 * The health answer has no "ok" member and counts as success.
 */
export function judge<T>(status: number, body: unknown, ms: number): Outcome<T> {
  const okFlag = body && typeof body === 'object' ? (body as { ok?: unknown }).ok : undefined;
  if (status >= 200 && status < 300 && okFlag !== false && body !== null && typeof body === 'object') {
    return { ok: true, status, data: body as T, ms };
  }
  return { ok: false, status, error: errorFromBody(status, body), ms };
}

export interface CallOptions {
  /** Longest wait for the whole answer, in milliseconds. */
  timeoutMs: number;
  log?: LogSink;
  base?: string;
}

export async function call<T>(method: 'GET' | 'POST' | 'PUT' | 'DELETE', route: string, body: unknown, opts: CallOptions): Promise<Outcome<T>> {
  const started = performance.now();
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), opts.timeoutMs);
  const withBody = method === 'POST' || method === 'PUT';
  let outcome: Outcome<T>;
  try {
    const res = await fetch((opts.base ?? API_BASE) + route, {
      method,
      headers: withBody ? { 'Content-Type': 'application/json', Accept: 'application/json' } : { Accept: 'application/json' },
      body: withBody ? JSON.stringify(body ?? {}) : undefined,
      signal: ctrl.signal,
      cache: 'no-store',
    });
    const text = await res.text();
    let parsed: unknown = text;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      /* keep the text: shown as a bad answer */
    }
    outcome = judge<T>(res.status, parsed, performance.now() - started);
  } catch (e) {
    const aborted = ctrl.signal.aborted;
    outcome = {
      ok: false,
      status: 0,
      error: {
        status: 0,
        code: aborted ? CLIENT_TIMEOUT : NETWORK_ERROR,
        detail: aborted ? `no answer within ${Math.round(opts.timeoutMs / 1000)} s` : String((e as Error)?.message ?? e),
      },
      ms: performance.now() - started,
    };
  } finally {
    clearTimeout(timer);
  }
  opts.log?.({
    at: new Date(),
    method,
    route,
    status: outcome.status,
    ms: outcome.ms,
    outcome: outcome.ok ? 'OK' : outcome.error.code,
    detail: outcome.ok ? '' : outcome.error.detail,
  });
  return outcome;
}

// ---- answer shapes ----

export interface HealthAnswer { status: string; version: string }
export interface PortRecord { device: string; description: string; hwid: string }
export interface PortsAnswer { ok: true; ports: PortRecord[] }
export interface RegistersAnswer { ok: true; values: number[]; registers: number[] }
export interface BitsAnswer { ok: true; values: boolean[]; bits?: boolean[]; coils?: boolean[]; inputs?: boolean[] }
export interface WriteAnswer { ok: true; written: number | boolean }
export interface MessageAnswer { ok: true; message: string }
export interface RtuParams { port: string; baudrate: number; parity: string; stopbits: number; bytesize: number; timeout: number }
export interface RtuStatusAnswer { ok: true; status: { connected: boolean; params: Partial<RtuParams> } }

export type Transport = 'tcp' | 'rtu';
export type ReadFunction = 'coils' | 'discrete' | 'holding' | 'input';

const prefix = (t: Transport) => (t === 'tcp' ? '/api/' : '/api/rtu/');

const READ_ROUTE: Record<ReadFunction, string> = {
  coils: 'read_coils',
  discrete: 'read_discrete',
  holding: 'read_holding',
  input: 'read_input',
};

export function readRoute(t: Transport, f: ReadFunction): string {
  return prefix(t) + READ_ROUTE[f];
}

export function writeRoute(t: Transport): string {
  return prefix(t) + 'write_holding_single';
}


export const writeCoilRoute = (t: Transport): string => prefix(t) + 'write_coil_single';
export const writeCoilsRoute = (t: Transport): string => prefix(t) + 'write_coils';
export const writeRegistersRoute = (t: Transport): string => prefix(t) + 'write_holding_multiple';
export const deviceIdRoute = (t: Transport): string => prefix(t) + 'read_device_id';
export const scanRoute = (t: Transport): string => prefix(t) + 'scan';
export const trafficRoute = (after: number, limit: number): string => `/api/traffic?after=${after}&limit=${limit}`;

export interface DeviceObject { id: number; name: string; value: string }
export interface DeviceIdAnswer { ok: true; objects: DeviceObject[] }
export type DeviceIdCategory = 'basic' | 'regular' | 'extended';

// One function per route: the body is the device record (as the form builds it) plus
// what the route itself needs.
type Body = Record<string, unknown>;

/** Function 05: one coil on or off. */
export const writeCoil = (t: Transport, device: Body, address: number, value: boolean, opts: CallOptions) =>
  call<WriteAnswer>('POST', writeCoilRoute(t), { ...device, address, value }, opts);

/** Function 15: coils from `address` on. */
export const writeCoils = (t: Transport, device: Body, address: number, values: boolean[], opts: CallOptions) =>
  call<WriteAnswer>('POST', writeCoilsRoute(t), { ...device, address, values }, opts);

/** Function 16: holding registers from `address` on. */
export const writeRegisters = (t: Transport, device: Body, address: number, values: number[], opts: CallOptions) =>
  call<WriteAnswer>('POST', writeRegistersRoute(t), { ...device, address, values }, opts);

/** Function 43/14: the device's identification objects. */
export const readDeviceId = (t: Transport, device: Body, category: DeviceIdCategory, opts: CallOptions) =>
  call<DeviceIdAnswer>('POST', deviceIdRoute(t), { ...device, category }, opts);

/** Which units of first..last (at most 32) answer a one-register read. */
export const scanUnits = (t: Transport, body: Body, opts: CallOptions) => call<ScanAnswer>('POST', scanRoute(t), body, opts);

/** Opens the serial line with these settings. */
export const connectRtu = (body: Body, opts: CallOptions) => call<MessageAnswer>('POST', '/api/rtu/connect', body, opts);

/** Captured frames after sequence number `after`. */
export const getTraffic = (after: number, limit: number, opts: CallOptions) => call<TrafficAnswer>('GET', trafficRoute(after, limit), undefined, opts);

export const clearTraffic = (opts: CallOptions) => call<{ ok: true }>('POST', '/api/traffic/clear', {}, opts);

/** Values of a read answer, whatever the member the route names them by. */
export function readValues(a: RegistersAnswer | BitsAnswer): (number | boolean)[] {
  return Array.isArray(a.values) ? a.values : [];
}

/** RTU connection state as the badge shows it. */
export type LineState = 'connected' | 'lost' | 'disconnected';

export function lineState(s: RtuStatusAnswer['status'] | undefined): LineState {
  if (!s) return 'disconnected';
  if (s.connected) return 'connected';
  return s.params && Object.keys(s.params).length > 0 ? 'lost' : 'disconnected';
}

export interface RtuLineRecord extends RtuParams {
  current: boolean;
  connected: boolean;
  reopen: boolean;
}
export interface RtuLinesAnswer { ok: true; lines: RtuLineRecord[] }

/**
 * The status of the view's own line among the open ones, in the form the status route
 * gives the current line's: the line on `port`, or the current line when no port is named.
 */
export function lineOfPort(lines: readonly RtuLineRecord[], port: string): RtuStatusAnswer['status'] | undefined {
  const name = port.trim();
  const line = lines.find((l) => (name ? l.port === name : l.current));
  if (!line) return undefined;
  const { port: p, baudrate, parity, stopbits, bytesize, timeout } = line;
  return { connected: line.connected, params: { port: p, baudrate, parity, stopbits, bytesize, timeout } };
}
