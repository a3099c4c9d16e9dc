// The page's one live connection, shared by its views: each view watches the samples of its
// own job, and every job Korvane runs (made in this tab, another tab or by an API client) is
// kept in one list, fresh from the job changes the connection brings.

import { LiveConnection, type LiveJobChange, type LiveOptions, type LiveSample } from './live';
import type { PollJob } from './polls';

export type Jobs = ReadonlyMap<number, PollJob>;

/** The list after one change: a job made or changed replaces its entry, a deleted one goes. */
export function applyJobChange(jobs: Jobs, change: LiveJobChange): Jobs {
  const next = new Map(jobs);
  if (change.deleted) next.delete(change.id);
  else if (change.poll) next.set(change.id, { ...(change.poll as Omit<PollJob, 'id'>), id: change.id } as PollJob);
  return next;
}

/** The jobs that poll now, oldest first. */
export function runningJobs(jobs: Jobs): PollJob[] {
  return [...jobs.values()].filter((j) => j.running === true).sort((a, b) => a.id - b.id);
}

type SampleWatcher = (s: LiveSample) => void;
type JobsWatcher = (jobs: Jobs) => void;

export class PageJobs {
  private samples = new Map<number, Set<SampleWatcher>>();
  private listeners = new Set<JobsWatcher>();
  private list: Jobs = new Map();
  private loading = new Set<LiveJobChange[]>();
  private readonly live: LiveConnection;

  /** `load` reads the whole job list (GET /api/polls); null when that failed. */
  constructor(private readonly load: () => Promise<PollJob[] | null>, options: LiveOptions = {}) {
    this.live = new LiveConnection(
      {
        sample: (s) => this.samples.get(s.poll)?.forEach((w) => w(s)),
        job: (c) => this.change(c),
        // changes may have been missed: while away, or too many at once
        resync: () => void this.reload(),
        connected: (up) => up && void this.reload(),
      },
      options,
    );
  }

  get jobs(): Jobs {
    return this.list;
  }

  /** Calls `fn` with every sample of job `id` until the returned function is called. */
  watchSamples(id: number, fn: SampleWatcher): () => void {
    let set = this.samples.get(id);
    if (!set) this.samples.set(id, (set = new Set()));
    set.add(fn);
    this.follow();
    return () => {
      set.delete(fn);
      if (set.size === 0 && this.samples.get(id) === set) this.samples.delete(id);
      this.follow();
    };
  }

  /** Calls `fn` with the job list now and after every change until the returned function is called. */
  watchJobs(fn: JobsWatcher): () => void {
    this.listeners.add(fn);
    fn(this.list);
    return () => this.listeners.delete(fn);
  }

  /** A job as an answer of this page reported it: shown before the live change arrives. */
  put(job: PollJob): void {
    this.change({ type: 'poll', id: job.id, poll: job });
  }

  forget(id: number): void {
    this.change({ type: 'poll', id, deleted: true });
  }

  async reload(): Promise<void> {
    // changes that come while the list is read are newer than it: they are applied over it
    const since: LiveJobChange[] = [];
    this.loading.add(since);
    let jobs: PollJob[] | null;
    try {
      jobs = await this.load();
    } finally {
      this.loading.delete(since);
    }
    if (!jobs) return;
    let list: Jobs = new Map(jobs.map((j) => [j.id, j]));
    for (const change of since) list = applyJobChange(list, change);
    this.publish(list);
  }

  close(): void {
    this.live.close();
  }

  private change(c: LiveJobChange): void {
    for (const since of this.loading) since.push(c);
    this.publish(applyJobChange(this.list, c));
  }

  private follow(): void {
    this.live.follow([...this.samples.keys()]);
  }

  private publish(jobs: Jobs): void {
    this.list = jobs;
    for (const fn of this.listeners) fn(jobs);
  }
}
