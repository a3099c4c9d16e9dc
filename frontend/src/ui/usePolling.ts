// Repeated runs of a task (a read) with counts of runs and failures; Escape stops.

import { useEffect, useRef, useState } from 'preact/hooks';
import { createPoller, type Poller } from '../lib/poller';

export function usePolling(task: () => Promise<boolean>) {
  const [polling, setPolling] = useState(false);
  const [stats, setStats] = useState({ n: 0, e: 0 });
  const taskRef = useRef(task);
  taskRef.current = task;
  const poller = useRef<Poller | null>(null);
  if (!poller.current) {
    poller.current = createPoller(async () => {
      const ok = await taskRef.current();
      setStats((p) => ({ n: p.n + 1, e: p.e + (ok ? 0 : 1) }));
    });
  }
  const p = poller.current;

  const start = (ms: number) => {
    setStats({ n: 0, e: 0 });
    setPolling(true);
    p.start(ms);
  };
  const stop = () => {
    p.stop();
    setPolling(false);
  };

  useEffect(() => () => p.stop(), [p]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && p.running) {
        p.stop();
        setPolling(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [p]);

  return { polling, stats, start, stop, setInterval: (ms: number) => p.setInterval(ms), running: () => p.running };
}
