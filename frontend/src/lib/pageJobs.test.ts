import { describe, expect, it } from 'vitest';
import type { SocketLike } from './live';
import { applyJobChange, PageJobs, runningJobs, type Jobs } from './pageJobs';
import type { PollJob } from './polls';

class FakeSocket implements SocketLike {
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  sent: unknown[] = [];
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {}
  push(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

const job = (id: number, over: Partial<PollJob> = {}): PollJob =>
  ({ id, name: `job ${id}`, function: 'read_holding', address: 0, count: 2, interval_ms: 100, running: true, ...over }) as PollJob;

function harness(list: PollJob[] | null = []) {
  const sockets: FakeSocket[] = [];
  let loads = 0;
  const page = new PageJobs(
    async () => {
      loads++;
      return list;
    },
    { url: 'ws://x/api/live', open: () => sockets[sockets.push(new FakeSocket()) - 1], setTimeout: () => 0, clearTimeout: () => {} },
  );
  const seen: Jobs[] = [];
  page.watchJobs((j) => seen.push(j));
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { page, socket: () => sockets[sockets.length - 1], seen, loads: () => loads, settle };
}

describe('the job list', () => {
  it('follows made, changed and deleted jobs', () => {
    let jobs: Jobs = new Map();
    jobs = applyJobChange(jobs, { type: 'poll', id: 2, poll: { name: 'b', running: true } });
    jobs = applyJobChange(jobs, { type: 'poll', id: 1, poll: { name: 'a', running: true } });
    jobs = applyJobChange(jobs, { type: 'poll', id: 3, poll: { name: 'c', running: false } });
    expect(runningJobs(jobs).map((j) => [j.id, j.name])).toEqual([[1, 'a'], [2, 'b']]);
    const before = jobs;
    jobs = applyJobChange(jobs, { type: 'poll', id: 2, poll: { name: 'b', running: false } });
    jobs = applyJobChange(jobs, { type: 'poll', id: 1, deleted: true });
    expect(runningJobs(jobs)).toEqual([]);
    expect([...jobs.keys()]).toEqual([2, 3]);
    // a change makes a new list: watchers compare by identity
    expect(runningJobs(before).length).toBe(2);
  });

  it('reads the whole list when the connection comes up and on resync, then applies live changes', async () => {
    const h = harness([job(1), job(2, { running: false })]);
    h.socket().onopen!();
    await h.settle();
    expect(h.loads()).toBe(1);
    expect(runningJobs(h.page.jobs).map((j) => j.id)).toEqual([1]);
    // a job made in another tab
    h.socket().push({ type: 'poll', id: 7, poll: { name: 'other tab', running: true, address: 0, count: 1 } });
    expect(runningJobs(h.page.jobs).map((j) => j.id)).toEqual([1, 7]);
    h.socket().push({ type: 'resync' });
    await h.settle();
    expect(h.loads()).toBe(2);
    // the reload replaced the list
    expect([...h.page.jobs.keys()]).toEqual([1, 2]);
    expect(h.seen.length).toBeGreaterThanOrEqual(4);
    // a job made while the list is being read is kept: the list read may predate it
    let answer: (jobs: PollJob[]) => void = () => {};
    const slow = new PageJobs(() => new Promise((res) => (answer = res)), { url: 'ws://x/api/live', open: () => new FakeSocket(), setTimeout: () => 0, clearTimeout: () => {} });
    const reading = slow.reload();
    slow.put(job(8));
    answer([job(1)]);
    await reading;
    expect([...slow.jobs.keys()].sort()).toEqual([1, 8]);
    // a failed reload keeps what is known
    const failing = harness(null);
    failing.page.put(job(5));
    failing.socket().onopen!();
    await failing.settle();
    expect([...failing.page.jobs.keys()]).toEqual([5]);
  });

  it('subscribes to the jobs its views watch and hands each sample to the watchers of its job', () => {
    const h = harness();
    h.socket().onopen!();
    const got: [string, number][] = [];
    const stopA = h.page.watchSamples(3, (s) => got.push(['a', s.seq]));
    const stopB = h.page.watchSamples(3, (s) => got.push(['b', s.seq]));
    const stopC = h.page.watchSamples(4, (s) => got.push(['c', s.seq]));
    expect(h.socket().sent.at(-1)).toEqual({ subscribe: [3, 4] });
    h.socket().push({ type: 'sample', poll: 3, seq: 1, time: '2026-12-18T00:00:00Z', ok: true, registers: [1] });
    h.socket().push({ type: 'sample', poll: 4, seq: 9, time: '2026-12-18T00:00:00Z', ok: true, registers: [1] });
    h.socket().push({ type: 'sample', poll: 5, seq: 2, time: '2026-12-18T00:00:00Z', ok: true, registers: [1] });
    expect(got).toEqual([['a', 1], ['b', 1], ['c', 9]]);
    stopA();
    expect(h.socket().sent.at(-1)).toEqual({ subscribe: [3, 4] });
    stopB();
    expect(h.socket().sent.slice(-2)).toEqual([{ unsubscribe: [3] }, { subscribe: [4] }]);
    stopC();
    h.socket().push({ type: 'sample', poll: 4, seq: 10, time: '2026-12-18T00:00:00Z', ok: true, registers: [1] });
    expect(got.length).toBe(3);
  });
});
