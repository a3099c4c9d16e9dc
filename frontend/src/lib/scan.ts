// Unit scans are asked in chunks the server accepts (32 units), so the page can show
// progress and stop between chunks; a line of unknown settings is scanned once per
// speed and frame setting.

export const SCAN_CHUNK = 32;

export interface ScanHit {
  unit: number;
  answer: 'data' | 'exception';
  exception_code: number | null;
}

export interface ScanAnswer {
  ok: true;
  units: ScanHit[];
}

/** Ranges of at most `size` units covering first..last. */
export function unitChunks(first: number, last: number, size = SCAN_CHUNK): [number, number][] {
  const out: [number, number][] = [];
  for (let a = first; a <= last; a += size) out.push([a, Math.min(a + size - 1, last)]);
  return out;
}

export interface LineSetting {
  baudrate: number;
  parity: 'N' | 'E' | 'O';
  stopbits: 1 | 2;
}

export const SWEEP_BAUDS = [9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200] as const;
/** Even parity is the usual default; no parity comes with one or two stop bits. */
export const SWEEP_FRAMES: readonly Pick<LineSetting, 'parity' | 'stopbits'>[] = [
  { parity: 'E', stopbits: 1 },
  { parity: 'N', stopbits: 1 },
  { parity: 'N', stopbits: 2 },
  { parity: 'O', stopbits: 1 },
];

export function sweepSettings(bauds: readonly number[] = SWEEP_BAUDS, frames = SWEEP_FRAMES): LineSetting[] {
  return bauds.flatMap((baudrate) => frames.map((f) => ({ baudrate, ...f })));
}

export function settingLabel(s: LineSetting): string {
  return `${s.baudrate} 8${s.parity}${s.stopbits}`;
}

/**
 * Runs `step` on each item in turn until all are done or `stopped()` says so (checked
 * before each step, so a step under way finishes). A step returning false ends the run.
 */
export async function runSteps<I>(items: readonly I[], step: (item: I, index: number) => Promise<boolean>, stopped: () => boolean): Promise<'done' | 'stopped' | 'failed'> {
  for (let i = 0; i < items.length; i++) {
    if (stopped()) return 'stopped';
    if (!(await step(items[i], i))) return 'failed';
  }
  return 'done';
}
