import { useEffect, useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { T } from '../lib/i18n';
import { runningJobs, type PageJobs } from '../lib/pageJobs';
import { jobTarget } from '../lib/pollJob';
import { stopPoll, type PollJob } from '../lib/polls';

const COUNTS_EVERY_MS = 5000;

interface Props {
  t: T;
  jobs: PageJobs;
  log: LogSink;
}

/** Every job polling in Korvane, whichever tab (or client) started it, with a way to stop it. */
export function RunningJobs({ t, jobs, log }: Props) {
  const [list, setList] = useState<PollJob[]>([]);
  useEffect(() => jobs.watchJobs((all) => setList(runningJobs(all))), [jobs]);
  // the live connection tells of changes, not of counts: those are read now and then
  const anyRunning = list.length > 0;
  useEffect(() => {
    if (!anyRunning) return;
    const id = setInterval(() => void jobs.reload(), COUNTS_EVERY_MS);
    return () => clearInterval(id);
  }, [jobs, anyRunning]);
  const stop = async (id: number) => {
    const o = await stopPoll(id, { timeoutMs: 10000, log });
    if (o.ok) jobs.put(o.data.poll);
  };
  return (
    <section class="panel jobs" aria-labelledby="h-jobs" id="running-jobs">
      <div class="panel-head">
        <h2 id="h-jobs">{t('jobs_running')}</h2>
        <span class="muted small">{t('jobs_note')}</span>
      </div>
      {list.length === 0 ? (
        <p class="muted" id="jobs-none">{t('jobs_none')}</p>
      ) : (
        <table id="jobs-table">
          <thead>
            <tr>
              <th>{t('col_job')}</th>
              <th>{t('col_target')}</th>
              <th>{t('col_counts')}</th>
              <th>{t('col_rate')}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((j) => (
              <tr key={j.id} data-job={j.id}>
                <td>
                  {j.id} · {j.name}
                </td>
                <td>{jobTarget(j)}</td>
                <td>
                  {String(j.polls ?? 0)} / {String(j.errors ?? 0)}
                </td>
                <td>{typeof j.rate === 'number' ? j.rate.toFixed(1) : ''}</td>
                <td>
                  <button type="button" class="secondary small-button" onClick={() => void stop(j.id)}>
                    {t('job_stop')}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
