// The traffic monitor's store: frames fetched after the last sequence number seen,
// with a marker wherever the server's ring overwrote frames before they were fetched.
// At most `max` entries are kept; the oldest go first.

import { toCsv } from './csv';
import { describeFrame, type FrameInfo } from './frames';
import { localTimestamp } from './csv';

export interface TrafficFrame {
  seq: number;
  /** UTC, ISO 8601 with microseconds. */
  time: string;
  /** "tcp 127.0.0.1:502", "rtu /dev/ttyUSB0". */
  link: string;
  unit: number | null;
  dir: 'tx' | 'rx' | 'event';
  hex: string;
  note: string;
}

export interface TrafficAnswer {
  ok: true;
  next: number;
  dropped: number;
  frames: TrafficFrame[];
}

export type TrafficEntry =
  | { kind: 'frame'; frame: TrafficFrame; info: FrameInfo }
  /** Frames the server no longer had when they were asked for. */
  | { kind: 'gap'; dropped: number; before: number };

export const DEFAULT_TRAFFIC_LIMIT = 2000;

export class TrafficBuffer {
  entries: TrafficEntry[] = [];
  /** Sequence number to ask after next. */
  next = 0;
  /** Frames lost in gaps since the buffer was cleared. */
  droppedTotal = 0;

  constructor(readonly max = DEFAULT_TRAFFIC_LIMIT) {}

  /** Takes one answer; returns whether anything changed. */
  add(a: TrafficAnswer): boolean {
    const frames = Array.isArray(a.frames) ? a.frames : [];
    const dropped = Number.isSafeInteger(a.dropped) && a.dropped > 0 ? a.dropped : 0;
    if (Number.isSafeInteger(a.next) && a.next >= 0) this.next = a.next;
    if (dropped === 0 && frames.length === 0) return false;
    if (dropped > 0) {
      this.entries.push({ kind: 'gap', dropped, before: frames[0]?.seq ?? this.next });
      this.droppedTotal += dropped;
    }
    for (const f of frames) this.entries.push({ kind: 'frame', frame: f, info: describeFrame(String(f.hex ?? ''), String(f.link ?? '')) });
    if (this.entries.length > this.max) this.entries.splice(0, this.entries.length - this.max);
    return true;
  }

  clear(): void {
    this.entries = [];
    this.droppedTotal = 0;
  }
}

/** What the monitor shows: frames of one link (part of its name, e.g. "127.0.0.1:502"), of one unit. */
export interface TrafficFilter {
  link: string;
  unit: number | null;
}

export function matches(e: TrafficEntry, f: TrafficFilter): boolean {
  if (e.kind === 'gap') return true;
  if (f.link && !e.frame.link.includes(f.link)) return false;
  // link events (connect, close) carry no unit and belong to every unit of the link
  if (f.unit !== null && e.frame.unit !== null && e.frame.unit !== f.unit) return false;
  return true;
}

/** A frame's time in local time with its offset, as the other CSV files give it. */
export function frameTime(f: TrafficFrame): string {
  const d = new Date(f.time);
  return Number.isNaN(d.getTime()) ? String(f.time) : localTimestamp(d);
}

/** The entries as CSV, frame by frame, gaps as lines of their own. */
export function trafficCsv(entries: readonly TrafficEntry[], header: readonly string[]): string {
  return toCsv(
    header,
    entries.map((e) =>
      e.kind === 'gap'
        ? ['', '', '', '', 'gap', '', '', '', `${e.dropped} frames lost`]
        : [e.frame.seq, frameTime(e.frame), e.frame.link, e.frame.unit, e.frame.dir, e.frame.hex, e.info.fnText, e.info.exceptionText, e.frame.note],
    ),
  );
}
