import { describe, expect, it } from 'vitest';
import { createPoller, type Clock } from './poller';

/** A clock under the test's hand: timers fire only when time is advanced. */
function manualClock() {
  let now = 0;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let seq = 0;
  const clock: Clock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = ++seq;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (h) => {
      timers = timers.filter((t) => t.id !== h);
    },
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (let guard = 0; guard < 1000; guard++) {
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > end) break;
      timers.shift();
      now = next.at;
      next.fn();
      await flush();
    }
    now = end;
    await flush();
  };
  return { clock, advance, pending: () => timers.length, setNow: (n: number) => (now = n), get now() { return now; } };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('poller', () => {
  it('never starts a run while the previous one is out, and keeps the pace from start to start', async () => {
    const c = manualClock();
    let inFlight = 0;
    let maxInFlight = 0;
    const starts: number[] = [];
    const pending: (() => void)[] = [];
    const task = () => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      starts.push(c.now);
      return new Promise<void>((res) => pending.push(() => { inFlight--; res(); }));
    };
    const p = createPoller(task, c.clock);
    p.start(100);
    await flush();
    // the answer takes 250 ms: no second run meanwhile
    await c.advance(250);
    expect(starts).toEqual([0]);
    pending.shift()!();
    await flush();
    // late answer: the next run follows at once; then 40 ms runs keep a 100 ms pace
    await c.advance(0);
    expect(starts).toEqual([0, 250]);
    await c.advance(40);
    pending.shift()!();
    await flush();
    await c.advance(59);
    expect(starts.length).toBe(2);
    await c.advance(1);
    expect(starts).toEqual([0, 250, 350]);
    expect(maxInFlight).toBe(1);
    p.stop();
  });

  it('goes on after a failed run and stops for good on stop()', async () => {
    const c = manualClock();
    let runs = 0;
    const p = createPoller(async () => {
      runs++;
      throw new Error('device unreachable');
    }, c.clock);
    p.start(100);
    await flush();
    await c.advance(350);
    expect(runs).toBe(4);
    p.stop();
    await c.advance(1000);
    expect(runs).toBe(4);
    expect(c.pending()).toBe(0);
  });

  it('a restart while a run is out waits for that run instead of overlapping it', async () => {
    const c = manualClock();
    let inFlight = 0;
    let maxInFlight = 0;
    let release: (() => void) | null = null;
    const p = createPoller(() => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      return new Promise<void>((res) => (release = () => { inFlight--; res(); }));
    }, c.clock);
    p.start(100);
    await flush();
    p.stop();
    p.start(100);
    await flush();
    expect(inFlight).toBe(1);
    release!();
    await flush();
    expect(inFlight).toBe(1); // the new poll's first run, after the old one ended
    expect(maxInFlight).toBe(1);
    p.stop();
  });
});
