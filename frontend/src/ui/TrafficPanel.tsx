// The frames the server exchanged with devices, fetched after the last one seen while
// the panel is open and not paused; lost frames show as a gap. The browser keeps at
// most a bounded number of frames.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { clearTraffic, getTraffic, type ApiError } from '../lib/api';
import type { T } from '../lib/i18n';
import type { Lang } from '../lib/i18n';
import type { Settings } from '../lib/settings';
import { matches, TrafficBuffer, trafficCsv, type TrafficEntry, type TrafficFilter } from '../lib/traffic';
import { clock, downloadCsv, stamp } from './download';
import { ErrorLine } from './form';
import { Spacer, useRowWindow } from './rowWindow';

const POLL_MS = 500;
const PAGE = 500;

/** The part of a link's name that identifies a view's device. */
export function viewLink(v: Settings): string {
  return v.transport === 'tcp' ? `${v.host.trim()}:${v.tcpPort.trim()}` : v.serialPort.trim();
}

interface Props {
  t: T;
  lang: Lang;
  views: Settings[];
}

export function TrafficPanel({ t, lang, views }: Props) {
  const buf = useRef(new TrafficBuffer()).current;
  const [open, setOpen] = useState(false);
  const [paused, setPaused] = useState(false);
  const [tick, setTick] = useState(0);
  const [error, setError] = useState<ApiError | null>(null);
  const [filter, setFilter] = useState<TrafficFilter>({ link: '', unit: null });
  const [unitText, setUnitText] = useState('');

  useEffect(() => {
    if (!open || paused) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // one request at a time: the next is asked only after the answer
    const poll = async () => {
      const o = await getTraffic(buf.next, PAGE, { timeoutMs: 10_000 });
      if (!alive) return;
      if (o.ok) {
        setError(null);
        if (buf.add(o.data)) setTick((x) => x + 1);
        // more waiting: ask again at once
        timer = setTimeout(poll, o.data.frames?.length >= PAGE ? 0 : POLL_MS);
      } else {
        setError(o.error);
        timer = setTimeout(poll, POLL_MS * 4);
      }
    };
    void poll();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [open, paused, buf]);

  const shown = useMemo(() => buf.entries.filter((e) => matches(e, filter)), [tick, filter, buf]);
  const w = useRowWindow(shown.length);
  const rows: TrafficEntry[] = [];
  // newest first, as in the request log
  for (let i = w.first; i < w.last; i++) rows.push(shown[shown.length - 1 - i]);

  const header = ['seq', t('col_time'), t('col_link'), t('traffic_unit'), t('col_dir'), t('col_bytes'), t('col_function'), t('col_exception'), t('col_note')];
  const pickView = (value: string) => {
    const v = views.find((x) => String(x.id) === value);
    if (!v) {
      setFilter({ link: '', unit: null });
      setUnitText('');
      return;
    }
    const unit = Number(v.unit);
    setFilter({ link: viewLink(v), unit: Number.isInteger(unit) ? unit : null });
    setUnitText(Number.isInteger(unit) ? String(unit) : '');
  };

  return (
    <details class="panel traffic" id="traffic" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>
        <h2 id="h-traffic">{t('traffic')}</h2>
        <span class="muted" id="traffic-count">
          {t('traffic_count', { n: buf.entries.reduce((n, e) => n + (e.kind === 'frame' ? 1 : 0), 0), d: buf.droppedTotal })}
          {paused ? ' · ' + t('traffic_paused') : ''}
        </span>
      </summary>
      <div class="traffic-bar">
        <div class="field inline">
          <label for="traffic-view">{t('traffic_view')}</label>
          <select id="traffic-view" onChange={(e) => pickView((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">{t('traffic_all')}</option>
            {views.map((v, i) => (
              <option key={v.id} value={String(v.id)}>
                {v.name || t('view_n', { n: i + 1 })} — {viewLink(v)}
              </option>
            ))}
          </select>
        </div>
        <div class="field inline">
          <label for="traffic-link">{t('traffic_link')}</label>
          <input id="traffic-link" type="text" value={filter.link} onInput={(e) => setFilter((f) => ({ ...f, link: (e.currentTarget as HTMLInputElement).value.trim() }))} />
        </div>
        <div class="field inline">
          <label for="traffic-unit">{t('traffic_unit')}</label>
          <input
            id="traffic-unit"
            type="text"
            inputMode="numeric"
            class="len"
            value={unitText}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value.trim();
              setUnitText(v);
              setFilter((f) => ({ ...f, unit: /^\d{1,3}$/.test(v) ? Number(v) : null }));
            }}
          />
        </div>
        <button type="button" class="secondary" id="traffic-pause" aria-pressed={paused} onClick={() => setPaused((p) => !p)}>
          {paused ? t('traffic_resume') : t('traffic_pause')}
        </button>
        <button type="button" class="secondary" id="traffic-export" disabled={shown.length === 0} onClick={() => downloadCsv(`korvane-traffic-${stamp(new Date())}.csv`, trafficCsv(shown, header))}>
          {t('export_csv')}
        </button>
        <button
          type="button"
          class="secondary"
          id="traffic-clear"
          onClick={() => {
            void clearTraffic({ timeoutMs: 10_000 });
            buf.clear();
            setTick((x) => x + 1);
          }}
        >
          {t('traffic_clear')}
        </button>
      </div>
      {error ? <ErrorLine e={error} t={t} lang={lang} /> : null}
      <div class="table-wrap log-wrap" ref={w.ref} tabIndex={0}>
        <table class="data fixed traffic-table" id="traffic-table">
          <thead>
            <tr>
              <th scope="col" class="c-time">{t('col_time')}</th>
              <th scope="col" class="c-dir">{t('col_dir')}</th>
              <th scope="col" class="c-link">{t('col_link')}</th>
              <th scope="col" class="c-unit">{t('traffic_unit')}</th>
              <th scope="col" class="c-bytes">{t('col_bytes')}</th>
              <th scope="col" class="c-fn">{t('col_function')}</th>
            </tr>
          </thead>
          <tbody>
            <Spacer h={w.padTop} />
            {rows.map((e) =>
              e.kind === 'gap' ? (
                <tr key={'gap' + e.before} class="traffic-gap">
                  <td colSpan={6}>⋯ {t('traffic_gap', { n: e.dropped })}</td>
                </tr>
              ) : (
                <tr key={e.frame.seq} class={'dir-' + e.frame.dir + (e.info.exception !== null ? ' row-bad' : '')} data-seq={e.frame.seq}>
                  <td class="mono" title={e.frame.time}>{clock(new Date(e.frame.time))}</td>
                  <td>{e.frame.dir === 'tx' ? '→ tx' : e.frame.dir === 'rx' ? '← rx' : '•'}</td>
                  <td class="mono">{e.frame.link}</td>
                  <td class="num">{e.frame.unit ?? ''}</td>
                  <td class="mono bytes" title={e.frame.hex}>{e.frame.hex || e.frame.note}</td>
                  <td>
                    {e.info.fnText}
                    {e.info.exceptionText ? <span class="exception"> · {e.info.exceptionText}</span> : null}
                    {e.frame.note && e.frame.hex ? <span class="muted"> · {e.frame.note}</span> : null}
                  </td>
                </tr>
              ),
            )}
            <Spacer h={w.padBottom} />
          </tbody>
        </table>
      </div>
    </details>
  );
}
