// Types of the plain-JS helpers shared by the end-to-end tests and the benchmarks.
declare module '*/support/fake-modbus.mjs' {
  export class ModbusImage {
    constructor(init?: {
      size?: number;
      holding?: Record<number, number>;
      input?: Record<number, number>;
      coils?: Record<number, boolean>;
      discrete?: Record<number, boolean>;
      failAt?: number[];
    });
    size: number;
    holding: Uint16Array;
    input: Uint16Array;
    coils: Uint8Array;
    discrete: Uint8Array;
    failAt: Set<number>;
    identity: Record<number, string>;
    requests: { fc: number; address: number; countOrValue: number }[];
    /** Answers one request PDU with a reply PDU; a test may wrap it to change a device's ways. */
    handle(pdu: Buffer): Buffer;
  }
  export function startTcpDevice(image: ModbusImage, opts?: { units?: number[] }): Promise<{ port: number; stop(): Promise<void> }>;
  export function startRtuDevice(image: ModbusImage, ptyPath: string, unit?: number): { stop(): void };
  export function crc16(buf: Uint8Array): number;
}

declare module '*/support/processes.mjs' {
  interface Proc {
    name: string;
    pid: number;
    output(): string;
    /** How the child ended, once it has. */
    exited: Promise<{ code: number | null; sig: NodeJS.Signals | null }>;
  }
  export function freePort(): Promise<number>;
  export function waitFor(probe: () => unknown, what: string, limitMs?: number, stepMs?: number): Promise<void>;
  /** `stop()` rejects, naming the fault, when korvane did not end with status 0 on SIGTERM or printed an unexpected line on stderr. */
  export function startKorvane(opts: { bin?: string; dist: string; env?: Record<string, string> }): Promise<Proc & { port: number; base: string; stop(graceMs?: number): Promise<void> }>;
  export function startPtyPair(): Promise<Proc & { a: string; b: string; stop(): Promise<void> }>;
}

declare module '*/support/browser.mjs' {
  import type { BrowserContext, Page } from 'playwright-core';
  export const CHROMIUM: string;
  export function launchBrowser(opts?: { width?: number; height?: number }): Promise<{ context: BrowserContext; page: Page; close(): Promise<void> }>;
  export function openFreshClient(page: Page, base: string): Promise<void>;
}
