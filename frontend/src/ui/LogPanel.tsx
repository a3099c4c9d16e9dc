import { memo } from 'preact/compat';
import { toCsv } from '../lib/csv';
import { localTimestamp } from '../lib/csv';
import type { T } from '../lib/i18n';
import { clock, downloadCsv, stamp } from './download';
import { Spacer, useRowWindow } from './rowWindow';

export interface LogEntry {
  id: number;
  at: Date;
  method: string;
  route: string;
  status: number;
  ms: number;
  outcome: string;
  detail: string;
}


export function logCsv(entries: readonly LogEntry[], t: T): string {
  return toCsv(
    [t('col_time'), 'method', t('col_route'), t('col_status'), t('col_ms'), t('col_outcome'), t('col_detail')],
    entries.map((e) => [localTimestamp(e.at), e.method, e.route, e.status || '', e.ms.toFixed(1), e.outcome, e.detail]),
  );
}

interface Props {
  t: T;
  entries: LogEntry[];
  /** Everything logged so far, entries not yet shown included. */
  all: () => LogEntry[];
  onClear: () => void;
}

export const LogPanel = memo(function LogPanel({ t, entries, all, onClear }: Props) {
  // newest first; only the rows in view are in the document
  const w = useRowWindow(entries.length);
  const shown: LogEntry[] = [];
  for (let i = w.first; i < w.last; i++) shown.push(entries[entries.length - 1 - i]);
  return (
    <section class="panel log" aria-labelledby="h-log">
      <div class="panel-head">
        <h2 id="h-log">{t('log')}</h2>
        <span class="muted">{entries.length}</span>
        <button type="button" class="secondary" id="export-log" disabled={entries.length === 0} onClick={() => downloadCsv(`korvane-log-${stamp(new Date())}.csv`, logCsv(all(), t))}>
          {t('export_csv')}
        </button>
        <button type="button" class="secondary" onClick={onClear} disabled={entries.length === 0}>
          {t('clear')}
        </button>
      </div>
      <div class="table-wrap log-wrap" ref={w.ref} tabIndex={0}>
        <table class="data fixed" id="log-table">
          <thead>
            <tr>
              <th scope="col" class="c-time">{t('col_time')}</th>
              <th scope="col" class="c-route">{t('col_route')}</th>
              <th scope="col" class="c-http">{t('col_status')}</th>
              <th scope="col" class="c-ms">{t('col_ms')}</th>
              <th scope="col" class="c-rest">{t('col_outcome')}</th>
            </tr>
          </thead>
          <tbody>
            <Spacer h={w.padTop} />
            {shown.map((e) => (
              <tr key={e.id} class={e.outcome === 'OK' ? '' : 'row-bad'}>
                <td class="mono">{clock(e.at)}</td>
                <td class="mono">
                  {e.method} {e.route}
                </td>
                <td class="num">{e.status || '—'}</td>
                <td class="num">{Math.round(e.ms)}</td>
                <td title={e.detail}>
                  {e.outcome}
                  {e.detail ? <span class="muted"> — {e.detail}</span> : null}
                </td>
              </tr>
            ))}
            <Spacer h={w.padBottom} />
          </tbody>
        </table>
      </div>
    </section>
  );
});
