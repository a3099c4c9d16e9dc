// Repeats a task every `intervalMs`, measured from the start of one run to the start
// of the next, and never starts a run while the previous one is still going: a slow
// answer delays the next run instead of piling requests up behind it.

export interface Poller {
  start(intervalMs: number): void;
  stop(): void;
  setInterval(intervalMs: number): void;
  readonly running: boolean;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: Clock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function createPoller(task: () => Promise<unknown>, clock: Clock = realClock): Poller {
  let running = false;
  let busy = false;
  let interval = 1000;
  let timer: unknown = null;
  // Each start gets a new generation, so a timer left by an older poll never fires
  // a second chain of runs; a start while a run is still out waits for that run.
  let generation = 0;

  const run = async (gen: number) => {
    timer = null;
    busy = true;
    const began = clock.now();
    try {
      await task();
    } catch {
      // the task reports its own failures; polling goes on
    }
    busy = false;
    if (!running) return;
    if (gen !== generation) {
      void run(generation);
      return;
    }
    const wait = Math.max(0, interval - (clock.now() - began));
    timer = clock.setTimeout(() => void run(gen), wait);
  };

  return {
    start(ms: number) {
      if (running) return;
      interval = ms;
      running = true;
      const gen = ++generation;
      if (!busy) void run(gen);
    },
    stop() {
      running = false;
      generation++;
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
    },
    setInterval(ms: number) {
      interval = ms;
    },
    get running() {
      return running;
    },
  };
}
