// A view's polling as a job in Korvane: starting makes the job (or starts the view's job
// again with the form as it is now), the samples come over the page's live connection, and
// stopping stops the job. The job outlives the tab; a view restored later follows it again.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { LiveSample } from '../lib/live';
import type { PageJobs } from '../lib/pageJobs';
import { jobDefinition, sameReading } from '../lib/pollJob';
import { createPoll, getPoll, stopPoll, updatePoll, type PollDefinition, type PollJob } from '../lib/polls';
import type { Settings } from '../lib/settings';
import type { Banner } from './form';
import type { ViewForm } from './useViewForm';

// a changed form reaches a running job once the typing stops
const CHANGE_PAUSE_MS = 400;
const SHOW_EVERY_MS = 200;
// a page that was away (a frozen tab) keeps no more than this many samples to show
const MAX_BATCH = 1000;

export function usePollJob(form: ViewForm, jobs: PageJobs, log: LogSink, fallbackName: string, onSamples: (batch: LiveSample[], job: PollJob) => void, onBanner: (b: Banner) => void) {
  const { s, sRef, setS } = form;
  // this view's job as the page's list has it: changes from other tabs show here
  const [list, setList] = useState(() => jobs.jobs);
  useEffect(() => jobs.watchJobs(setList), [jobs]);
  const job = (s.job && list.get(s.job)) || null;
  const [stats, setStats] = useState({ n: 0, e: 0 });
  const jobRef = useRef(job);
  jobRef.current = job;
  const onSamplesRef = useRef(onSamples);
  onSamplesRef.current = onSamples;
  const opts = { timeoutMs: 10000, log };

  const adopt = useCallback((j: PollJob) => {
    jobs.put(j);
    setS((prev) => (prev.job === j.id && prev.polling === !!j.running ? prev : { ...prev, job: j.id, polling: !!j.running }));
  }, [jobs, setS]);

  // the saved state follows the job's, so a restored workspace knows whether it was polling
  useEffect(() => {
    if (job && !!job.running !== s.polling) setS((prev) => ({ ...prev, polling: !!job.running }));
  }, [job, s.polling, setS]);

  // Samples come up to ten times a second per view; the view shows them a few times a second,
  // all of them on the trend, so that several busy views leave the page's main thread free.
  useEffect(() => {
    const id = s.job;
    if (!id) return;
    let batch: LiveSample[] = [];
    let timer: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      timer = null;
      const j = jobRef.current?.id === id ? jobRef.current : jobs.jobs.get(id);
      const done = batch;
      batch = [];
      if (!j || done.length === 0) return;
      const failed = done.filter((x) => !x.ok).length;
      setStats((p) => ({ n: p.n + done.length, e: p.e + failed }));
      onSamplesRef.current(done, j);
    };
    const stopWatching = jobs.watchSamples(id, (sample) => {
      batch.push(sample);
      if (batch.length > MAX_BATCH) batch.splice(0, batch.length - MAX_BATCH);
      timer ??= setTimeout(flush, SHOW_EVERY_MS);
    });
    return () => {
      stopWatching();
      if (timer !== null) clearTimeout(timer);
    };
  }, [jobs, s.job]);

  /** Makes the view's job, or changes it to the form's; null after marking what stops it. */
  const definition = (): PollDefinition | null => {
    const d = jobDefinition(sRef.current, fallbackName);
    if (d.ok) return d.definition;
    for (const [k, key] of Object.entries(d.problems)) form.markField(k as keyof Settings, form.t(key));
    onBanner({ warn: form.t('v_fix_fields') });
    return null;
  };

  const start = async (): Promise<boolean> => {
    const d = definition();
    if (!d) return false;
    const id = sRef.current.job;
    let o = id ? await updatePoll(id, { ...d, running: true }, opts) : null;
    // the view's job is gone (deleted, or Korvane forgot it): make it again
    if (!o || (!o.ok && o.status === 404)) o = await createPoll({ ...d, running: true }, opts);
    if (!o.ok) {
      form.markServerError(o.error, 'read');
      onBanner({ error: o.error });
      return false;
    }
    setStats({ n: o.data.poll.polls as number ?? 0, e: o.data.poll.errors as number ?? 0 });
    adopt(o.data.poll);
    return true;
  };

  const stop = async () => {
    const id = sRef.current.job;
    if (!id) return;
    setS((prev) => (prev.polling ? { ...prev, polling: false } : prev));
    const o = await stopPoll(id, opts);
    if (o.ok) adopt(o.data.poll);
    else if (o.status === 404) jobs.forget(id);
    else onBanner({ error: o.error });
  };

  // A restored view finds its job again: the job's counts show; a job that is gone while the
  // view was polling is made again.
  useEffect(() => {
    const id = sRef.current.job;
    if (!id) return;
    void getPoll(id, opts).then((o) => {
      // a workspace from another machine may name a job of this Korvane that reads something else
      const d = jobDefinition(sRef.current, fallbackName);
      const own = o.ok && (!d.ok || sameReading(o.data.poll, d.definition));
      if (o.ok && own) {
        setStats({ n: (o.data.poll.polls as number) ?? 0, e: (o.data.poll.errors as number) ?? 0 });
        jobs.put(o.data.poll);
        // the job stopped meanwhile (another tab, a restart): the view shows it stopped
        if (!o.data.poll.running && sRef.current.polling) setS((prev) => ({ ...prev, polling: false }));
      } else if (o.ok || o.status === 404) {
        const wasPolling = sRef.current.polling;
        setS((prev) => ({ ...prev, job: 0, polling: false }));
        if (wasPolling) {
          sRef.current = { ...sRef.current, job: 0 };
          void start();
        }
      }
    });
    // once per view: later changes of the job come over the live connection
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // while the job runs, the form's changes (interval, formats, range) go to it
  const running = !!job?.running;
  const wanted = running ? jobDefinition(s, fallbackName) : null;
  const wantedText = wanted?.ok ? JSON.stringify(wanted.definition) : '';
  const sent = useRef('');
  useEffect(() => {
    if (!running || !wantedText) {
      sent.current = '';
      return;
    }
    if (!sent.current) {
      sent.current = wantedText;
      return;
    }
    if (sent.current === wantedText) return;
    const timer = setTimeout(() => {
      sent.current = wantedText;
      const id = sRef.current.job;
      if (id) void updatePoll(id, { ...(JSON.parse(wantedText) as PollDefinition), running: true }, opts).then((o) => o.ok && adopt(o.data.poll));
    }, CHANGE_PAUSE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running, wantedText]);

  // Escape stops this view's job, as it stopped polling before
  const stopRef = useRef(stop);
  stopRef.current = stop;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && jobRef.current?.running) void stopRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return { job, polling: running || (s.polling && !job), stats, start, stop };
}
