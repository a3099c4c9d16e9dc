// Recording of every poll of a view as CSV rows: local time with its UTC offset, the
// device, the outcome and one column per shown value, named as the rows are named.
// The columns are fixed by the first answered poll; later polls fill them by address.

import { csvField } from './csv';

/** 2026-12-15T10:15:09.123+01:00: local time that still says which instant it was. */
export function localTimestamp(d: Date): string {
  const p = (n: number, w = 2) => String(Math.trunc(Math.abs(n))).padStart(w, '0');
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return (
    `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}` +
    `${sign}${p(off / 60)}:${p(off % 60)}`
  );
}

export interface Cell {
  address: number;
  label: string;
  text: string;
}

export const MAX_POLL_LINES = 100_000;

export class PollRecorder {
  private lines: string[] = [];
  private columns: Cell[] | null = null;
  readonly started: Date;

  constructor(private readonly device: string, started = new Date(), private readonly maxLines = MAX_POLL_LINES) {
    this.started = started;
  }

  get count(): number {
    return this.lines.length;
  }

  get full(): boolean {
    return this.lines.length >= this.maxLines;
  }

  /** One poll: its values, or null and the failure's code. False once the recording is full. */
  record(at: Date, cells: readonly Cell[] | null, outcome = 'OK'): boolean {
    if (this.full) return false;
    if (cells && !this.columns) this.columns = cells.map((c) => ({ ...c, text: '' }));
    const byAddress = new Map((cells ?? []).map((c) => [c.address, c.text]));
    const values = (this.columns ?? []).map((c) => byAddress.get(c.address) ?? '');
    this.lines.push([localTimestamp(at), this.device, outcome, ...values].map(csvField).join(','));
    return true;
  }

  /** Everything recorded so far, as a CSV file. */
  text(): string {
    const header = ['time', 'device', 'outcome', ...(this.columns ?? []).map((c) => c.label)].map(csvField).join(',');
    return [header, ...this.lines].join('\r\n') + '\r\n';
  }
}
