// The page's end of /api/live: the samples of the poll jobs it follows, pushed by Korvane as
// they come, and every change of any job. The connection comes back by itself after Korvane
// restarts or the network hiccups, and names the jobs again.

import { API_BASE } from './api';

export interface LiveSample {
  type: 'sample';
  poll: number;
  seq: number;
  time: string;
  ok: boolean;
  registers?: number[];
  bits?: boolean[];
  code?: string;
  detail?: string;
  /** Samples of this job Korvane did not send because the page fell behind (the history has them). */
  missed?: number;
}

export interface LiveJobChange {
  type: 'poll';
  id: number;
  poll?: Record<string, unknown>;
  deleted?: true;
}

export interface LiveHandlers {
  sample?(s: LiveSample): void;
  job?(c: LiveJobChange): void;
  /** Too many job changes came at once: read the job list anew. */
  resync?(): void;
  /** The connection came up (true) or went down (false). */
  connected?(up: boolean): void;
}

/** What the client needs of a WebSocket; the browser's own in the page, a fake in tests. */
export interface SocketLike {
  onopen: (() => void) | null;
  onclose: (() => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  send(text: string): void;
  close(): void;
}

export interface LiveOptions {
  url?: string;
  open?: (url: string) => SocketLike;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

/** ws://host/api/live of the page's own origin (in the dev server: the back end's). */
export function liveUrl(base: string = API_BASE, location: { protocol: string; host: string } = window.location): string {
  if (base) return base.replace(/^http/, 'ws') + '/api/live';
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/live`;
}

const RETRY_FIRST_MS = 500;
const RETRY_MOST_MS = 10_000;

export class LiveConnection {
  private socket: SocketLike | null = null;
  private up = false;
  private closed = false;
  private retryMs = RETRY_FIRST_MS;
  private retryTimer: unknown = null;
  private wanted: 'all' | Set<number> = new Set();

  constructor(private readonly handlers: LiveHandlers, private readonly options: LiveOptions = {}) {
    this.connect();
  }

  /** Follows these jobs from now on (in place of those named before). */
  follow(ids: 'all' | number[]): void {
    const before = this.wanted;
    this.wanted = ids === 'all' ? 'all' : new Set(ids);
    if (!this.up) return;
    if (this.wanted === 'all') {
      this.send({ subscribe: 'all' });
      return;
    }
    if (before === 'all') this.send({ unsubscribe: 'all' });
    const dropped = before === 'all' ? [] : [...before].filter((id) => !(this.wanted as Set<number>).has(id));
    if (dropped.length) this.send({ unsubscribe: dropped });
    this.send({ subscribe: [...this.wanted] });
  }

  close(): void {
    this.closed = true;
    this.clearRetry();
    this.socket?.close();
    this.socket = null;
  }

  private connect(): void {
    const url = this.options.url ?? liveUrl();
    const socket = (this.options.open ?? ((u: string) => new WebSocket(u) as unknown as SocketLike))(url);
    this.socket = socket;
    socket.onopen = () => {
      this.up = true;
      this.retryMs = RETRY_FIRST_MS;
      this.send({ subscribe: this.wanted === 'all' ? 'all' : [...this.wanted] });
      this.handlers.connected?.(true);
    };
    socket.onmessage = (e) => this.receive(e.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      const wasUp = this.up;
      this.up = false;
      this.socket = null;
      if (wasUp) this.handlers.connected?.(false);
      if (this.closed) return;
      // Back off, doubling, so a Korvane that is gone is not knocked on many times a second.
      this.retryTimer = (this.options.setTimeout ?? setTimeout)(() => {
        this.retryTimer = null;
        if (!this.closed) this.connect();
      }, this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, RETRY_MOST_MS);
    };
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let message: { type?: unknown };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message?.type === 'sample') this.handlers.sample?.(message as LiveSample);
    else if (message?.type === 'poll') this.handlers.job?.(message as LiveJobChange);
    else if (message?.type === 'resync') this.handlers.resync?.();
  }

  private send(message: unknown): void {
    this.socket?.send(JSON.stringify(message));
  }

  private clearRetry(): void {
    if (this.retryTimer !== null) (this.options.clearTimeout ?? clearTimeout)(this.retryTimer as ReturnType<typeof setTimeout>);
    this.retryTimer = null;
  }
}
