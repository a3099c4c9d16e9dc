// The request log: every call's outcome, newest kept up to a limit.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { LogEntry } from './LogPanel';

const LOG_LIMIT = 500;
const LOG_FLUSH_MS = 250;

export function useRequestLog() {
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const seq = useRef(0);
  // Entries reach the table in batches, at most four times a second: while polling
  // fast the log then costs a fraction of a frame per poll, not a frame each.
  const pending = useRef<LogEntry[]>([]);
  const flush = useRef<{ timer: ReturnType<typeof setTimeout> | null; last: number }>({ timer: null, last: 0 });

  const sink: LogSink = useCallback((e) => {
    pending.current.push({ ...e, id: ++seq.current });
    const f = flush.current;
    if (f.timer !== null) return;
    const wait = Math.max(0, f.last + LOG_FLUSH_MS - performance.now());
    f.timer = setTimeout(() => {
      f.timer = null;
      f.last = performance.now();
      const batch = pending.current;
      pending.current = [];
      setEntries((prev) => {
        const next = prev.concat(batch);
        return next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
      });
    }, wait);
  }, []);
  useEffect(() => () => {
    if (flush.current.timer !== null) clearTimeout(flush.current.timer);
  }, []);

  const shown = useRef(entries);
  shown.current = entries;
  /** Everything logged so far, entries not yet shown included. */
  const all = useCallback(() => shown.current.concat(pending.current), []);
  const clear = useCallback(() => {
    pending.current = [];
    setEntries([]);
  }, []);

  return { entries, sink, all, clear };
}
