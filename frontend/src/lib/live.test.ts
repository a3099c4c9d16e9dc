import { describe, expect, it } from 'vitest';
import { LiveConnection, liveUrl, type LiveJobChange, type LiveSample, type SocketLike } from './live';

class FakeSocket implements SocketLike {
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  sent: unknown[] = [];
  closed = false;
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closed = true;
  }
  push(message: unknown) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
}

function harness() {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const samples: LiveSample[] = [];
  const jobs: LiveJobChange[] = [];
  const states: boolean[] = [];
  const live = new LiveConnection(
    { sample: (s) => samples.push(s), job: (c) => jobs.push(c), connected: (up) => states.push(up) },
    {
      url: 'ws://x/api/live',
      open: () => {
        const s = new FakeSocket();
        sockets.push(s);
        return s;
      },
      setTimeout: (fn, ms) => timers.push({ fn, ms }),
      clearTimeout: () => {},
    },
  );
  return { live, sockets, timers, samples, jobs, states };
}

describe('live connection', () => {
  it('names the jobs it follows once open, and hands samples and job changes on', () => {
    const h = harness();
    h.live.follow([3, 1]);
    expect(h.sockets[0].sent).toEqual([]);
    h.sockets[0].onopen?.();
    expect(h.sockets[0].sent).toEqual([{ subscribe: [3, 1] }]);
    h.sockets[0].push({ type: 'subscribed', polls: [1, 3] });
    h.sockets[0].push({ type: 'sample', poll: 1, seq: 4, time: 't', ok: true, registers: [5], missed: 2 });
    h.sockets[0].push({ type: 'poll', id: 9, deleted: true });
    h.sockets[0].push('not json');
    expect(h.samples).toEqual([{ type: 'sample', poll: 1, seq: 4, time: 't', ok: true, registers: [5], missed: 2 }]);
    expect(h.jobs).toEqual([{ type: 'poll', id: 9, deleted: true }]);

    h.live.follow([1, 5]);
    expect(h.sockets[0].sent.slice(1)).toEqual([{ unsubscribe: [3] }, { subscribe: [1, 5] }]);
    h.live.follow('all');
    h.live.follow([2]);
    expect(h.sockets[0].sent.slice(3)).toEqual([{ subscribe: 'all' }, { unsubscribe: 'all' }, { subscribe: [2] }]);
  });

  it('comes back after a drop with growing pauses, and names its jobs again', () => {
    const h = harness();
    h.live.follow('all');
    h.sockets[0].onopen?.();
    h.sockets[0].onclose?.();
    expect(h.states).toEqual([true, false]);
    expect(h.timers.map((t) => t.ms)).toEqual([500]);
    h.timers[0].fn();
    h.sockets[1].onclose?.(); // Korvane still away
    h.timers[1].fn();
    h.sockets[2].onclose?.();
    expect(h.timers.map((t) => t.ms)).toEqual([500, 1000, 2000]);
    h.timers[2].fn();
    h.sockets[3].onopen?.();
    expect(h.sockets[3].sent).toEqual([{ subscribe: 'all' }]);
    h.sockets[3].onclose?.();
    expect(h.timers.at(-1)?.ms).toBe(500); // a connection that came up starts the pauses over
  });

  it('stays closed once closed', () => {
    const h = harness();
    h.sockets[0].onopen?.();
    h.live.close();
    expect(h.sockets[0].closed).toBe(true);
    h.sockets[0].onclose?.();
    expect(h.timers).toEqual([]);
  });

  it('finds the socket address from the page or the dev back end', () => {
    expect(liveUrl('', { protocol: 'http:', host: '127.0.0.1:8000' })).toBe('ws://127.0.0.1:8000/api/live');
    expect(liveUrl('http://127.0.0.1:8000', { protocol: 'http:', host: 'localhost:5173' })).toBe('ws://127.0.0.1:8000/api/live');
  });
});
