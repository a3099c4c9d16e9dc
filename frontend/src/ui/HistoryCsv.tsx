import { useMemo, useState } from 'preact/hooks';
import { API_BASE } from '../lib/api';
import { historyCsvRoute } from '../lib/jobTrend';
import type { Key, T } from '../lib/i18n';

/** Ranges offered for the CSV download of a job's history, ending now. */
export const CSV_RANGES: [Key, number][] = [
  ['range_10m', 10 * 60_000],
  ['range_1h', 3_600_000],
  ['range_24h', 86_400_000],
  ['range_7d', 7 * 86_400_000],
];

interface Props {
  t: T;
  sfx: string;
  jobId: number;
}

/** The job's history over a chosen range, downloaded as CSV straight from Korvane. */
export function HistoryCsv({ t, sfx, jobId }: Props) {
  const [span, setSpan] = useState(CSV_RANGES[1][1]);
  // drawn once per choice, not on every sample
  const href = useMemo(() => API_BASE + historyCsvRoute(jobId, new Date(Date.now() - span), new Date()), [jobId, span]);
  return (
    <span class="history-csv">
      <select id={'history-range' + sfx} aria-label={t('history_range')} value={String(span)} onChange={(e) => setSpan(Number((e.currentTarget as HTMLSelectElement).value))}>
        {CSV_RANGES.map(([key, ms]) => (
          <option key={key} value={String(ms)}>
            {t(key)}
          </option>
        ))}
      </select>
      <a
        class="button secondary"
        id={'history-csv' + sfx}
        href={href}
        download={`korvane-poll-${jobId}.csv`}
        onClick={(e) => {
          // the range ends when the link is followed, not when it was drawn
          const now = new Date();
          (e.currentTarget as HTMLAnchorElement).href = API_BASE + historyCsvRoute(jobId, new Date(now.getTime() - span), now);
        }}
      >
        {t('history_csv')}
      </a>
    </span>
  );
}
