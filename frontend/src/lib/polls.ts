// Poll jobs as Korvane keeps them: they poll in Korvane whether or not a page is open, and a
// page follows their samples on /api/live (live.ts).

import { call, type CallOptions } from './api';

export type PollFunction = 'read_holding' | 'read_input' | 'read_coils' | 'read_discrete';

export interface PollRow {
  address: number;
  format?: string;
  order?: 'ABCD' | 'BADC' | 'CDAB' | 'DCBA';
  length?: number;
  name?: string;
  unit?: string;
  factor?: number;
  offset?: number;
  decimals?: number;
}

/** What a job is asked to do: the device members as the TCP reads take them, or an open serial line. */
export interface PollDefinition {
  name: string;
  host?: string;
  port?: number;
  unit?: number;
  framing?: 'mbap' | 'rtu' | 'ascii';
  transport?: 'tcp' | 'udp';
  connect_timeout?: number;
  response_timeout?: number;
  keep_alive?: boolean;
  rtu?: { port?: string; unit: number };
  function: PollFunction;
  address: number;
  count: number;
  interval_ms: number;
  rows?: PollRow[];
  record?: boolean;
  running?: boolean;
}

/** A job with what Korvane reports of it. */
export interface PollJob extends PollDefinition {
  id: number;
  [state: string]: unknown;
}

type One = { ok: true; poll: PollJob };

export const listPolls = (opts: CallOptions) => call<{ ok: true; polls: PollJob[] }>('GET', '/api/polls', undefined, opts);
export const createPoll = (definition: PollDefinition, opts: CallOptions) => call<One>('POST', '/api/polls', definition, opts);
export const getPoll = (id: number, opts: CallOptions) => call<One>('GET', `/api/polls/${id}`, undefined, opts);
export const updatePoll = (id: number, definition: PollDefinition, opts: CallOptions) =>
  call<One>('PUT', `/api/polls/${id}`, definition, opts);
export const deletePoll = (id: number, opts: CallOptions) => call<{ ok: true }>('DELETE', `/api/polls/${id}`, undefined, opts);
export const startPoll = (id: number, opts: CallOptions) => call<One>('POST', `/api/polls/${id}/start`, {}, opts);
export const stopPoll = (id: number, opts: CallOptions) => call<One>('POST', `/api/polls/${id}/stop`, {}, opts);
