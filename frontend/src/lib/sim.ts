// Simulated devices as Korvane serves them: the answer shapes and one function per route.
// The devices run in Korvane, whether or not a page is open.

import { call, type CallOptions } from './api';
import type { TableKind } from './registers';

export interface SimDevice {
  id: number;
  name: string;
  transport: string;
  framing: string;
  listen: string;
  units: { unit: number }[];
  requests: number;
  connections: number;
  /** Members a newer Korvane adds (a serial device's line settings). */
  [more: string]: unknown;
}

export const FAULT_KINDS = ['delay', 'no_reply', 'exception', 'wrong_transaction', 'other_unit', 'duplicate', 'cut_short', 'trickle', 'bad_check', 'close'] as const;
export type FaultKind = (typeof FAULT_KINDS)[number];

/** What a fault is asked to do; the server fills what is left out with its defaults. */
export interface FaultDefinition {
  kind: FaultKind;
  unit?: number | null;
  function?: number | null;
  address?: number | null;
  count?: number;
  probability?: number;
  every?: number;
  code?: number;
  delay_ms?: number;
  random_delay?: boolean;
}

export interface SimFault extends FaultDefinition {
  id: number;
  taken: number;
  fired: number;
}

export const WAVES = ['counter', 'ramp', 'sine', 'square', 'random_walk'] as const;
export type Wave = (typeof WAVES)[number];
export const GENERATOR_FORMATS = ['u16', 'i16', 'u32', 'i32', 'f32', 'u64', 'i64', 'f64'] as const;

export interface GeneratorDefinition {
  unit: number;
  table: TableKind;
  address: number;
  wave: Wave;
  period_s?: number;
  minimum?: number;
  maximum?: number;
  format?: (typeof GENERATOR_FORMATS)[number];
  word_order?: 'big' | 'little';
}

export interface SimGenerator extends GeneratorDefinition {
  id: number;
}

/** A new device: what the create form sends. */
export interface DeviceDefinition {
  name?: string;
  transport: string;
  framing: string;
  listen?: string;
  allow_network?: boolean;
  units: { unit: number }[];
  [more: string]: unknown;
}

export const TABLES: readonly TableKind[] = ['holding', 'input', 'coils', 'discrete'];
/** Counters, lists and tables follow the devices this often while the screen is shown. */
export const REFRESH_MS = 1000;
/** The most values the screen shows of one table at once. */
export const MAX_SHOWN = 100;

const D = '/api/sim/devices';
type Ok = { ok: true };

export const listSimDevices = (o: CallOptions) => call<Ok & { devices: SimDevice[] }>('GET', D, undefined, o);
export const createSimDevice = (d: DeviceDefinition, o: CallOptions) => call<Ok & { device: SimDevice }>('POST', D, d, o);
export const renameSimDevice = (id: number, name: string, o: CallOptions) => call<Ok & { device: SimDevice }>('PUT', `${D}/${id}`, { name }, o);
export const deleteSimDevice = (id: number, o: CallOptions) => call<Ok>('DELETE', `${D}/${id}`, undefined, o);

const tablePath = (id: number, unit: number, table: TableKind) => `${D}/${id}/units/${unit}/${table}`;
export const readSimTable = (id: number, unit: number, table: TableKind, address: number, count: number, o: CallOptions) =>
  call<Ok & { values: (number | boolean)[] }>('GET', `${tablePath(id, unit, table)}?address=${address}&count=${count}`, undefined, o);
/** Coils and discrete inputs take 0 or 1. */
export const writeSimTable = (id: number, unit: number, table: TableKind, address: number, values: number[], o: CallOptions) =>
  call<Ok>('PUT', tablePath(id, unit, table), { address, values }, o);

export const listSimFaults = (id: number, o: CallOptions) => call<Ok & { faults: SimFault[] }>('GET', `${D}/${id}/faults`, undefined, o);
export const addSimFault = (id: number, f: FaultDefinition, o: CallOptions) => call<Ok & { fault: SimFault }>('POST', `${D}/${id}/faults`, f, o);
export const deleteSimFault = (id: number, faultId: number, o: CallOptions) => call<Ok>('DELETE', `${D}/${id}/faults/${faultId}`, undefined, o);

export const listSimGenerators = (id: number, o: CallOptions) => call<Ok & { generators: SimGenerator[] }>('GET', `${D}/${id}/generators`, undefined, o);
export const addSimGenerator = (id: number, g: GeneratorDefinition, o: CallOptions) =>
  call<Ok & { generator: SimGenerator }>('POST', `${D}/${id}/generators`, g, o);
export const deleteSimGenerator = (id: number, generatorId: number, o: CallOptions) =>
  call<Ok>('DELETE', `${D}/${id}/generators/${generatorId}`, undefined, o);

/**
 * Host and port of a "host:port" listen address, as a client would dial it: an address
 * that listens on every interface is reached on loopback. Null for text that is no address.
 */
export function dialAddress(listen: string): { host: string; port: number } | null {
  const colon = listen.lastIndexOf(':');
  if (colon <= 0) return null;
  const portText = listen.slice(colon + 1);
  if (!/^\d{1,5}$/.test(portText) || Number(portText) > 65535 || Number(portText) === 0) return null;
  let host = listen.slice(0, colon);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  if (host === '0.0.0.0' || host === '') host = '127.0.0.1';
  else if (host === '::') host = '::1';
  return { host, port: Number(portText) };
}

/** What the server's device record offers: transports, framings and the members it takes. */
export interface DeviceRecord {
  transports: string[];
  framings: string[];
  members: Set<string>;
}

export const FALLBACK_RECORD: DeviceRecord = { transports: ['tcp', 'udp'], framings: ['mbap', 'rtu', 'ascii'], members: new Set(['name', 'transport', 'framing', 'listen', 'allow_network', 'units']) };

/** The device record of the server's API description (/openapi.json), or the fallback when it has none. */
export function deviceRecordOf(doc: unknown): DeviceRecord {
  const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
  const props = obj(obj(obj(obj(doc).components).schemas).SimDeviceReq).properties;
  const p = obj(props);
  if (Object.keys(p).length === 0) return FALLBACK_RECORD;
  const texts = (v: unknown, fallback: string[]) => {
    const e = obj(v).enum;
    return Array.isArray(e) && e.every((x) => typeof x === 'string') && e.length > 0 ? (e as string[]) : fallback;
  };
  return { transports: texts(p.transport, FALLBACK_RECORD.transports), framings: texts(p.framing, FALLBACK_RECORD.framings), members: new Set(Object.keys(p)) };
}
