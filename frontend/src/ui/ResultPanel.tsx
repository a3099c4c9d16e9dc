import { memo } from 'preact/compat';
import type { ComponentChildren } from 'preact';
import { useMemo } from 'preact/hooks';
import type { ReadFunction, Transport } from '../lib/api';
import { toCsv } from '../lib/csv';
import { decodeRows, DEFAULT_ROW, FORMATS, isScalable, MAX_ASCII_REGISTERS, orderLabel, ORDERS, rawHex, widthOf, type DecodedRow, type Format, type Order } from '../lib/decode';
import type { T } from '../lib/i18n';
import { parseDecimal } from '../lib/parse';
import { registerNumber } from '../lib/registers';
import type { RowLayout } from '../lib/settings';
import { MAX_TREND_SERIES, TREND_COLORS } from '../lib/trend';
import { clock, downloadCsv, stamp } from './download';
import { Spacer, useRowWindow } from './rowWindow';

export interface ReadResult {
  fn: ReadFunction;
  transport: Transport;
  address: number;
  /** Registers as the device sent them (read raw), or bits. */
  values: (number | boolean)[];
  at: Date;
  ms: number;
  /** Set when a later read of the same view failed: the values are no longer current. */
  staleSince?: Date;
}

export type RowLayouts = Readonly<Record<string, RowLayout>>;

export const FORMAT_LABELS: Record<Format, string> = {
  u16: 'uint16',
  s16: 'int16',
  hex: 'hex',
  bin: 'binary',
  bits: 'bits',
  i32: 'int32',
  u32: 'uint32',
  f32: 'float32',
  i64: 'int64',
  u64: 'uint64',
  f64: 'float64',
  ascii: 'ASCII',
};

function isRegisters(fn: ReadFunction): boolean {
  return fn === 'holding' || fn === 'input';
}

/** The label a value goes by in exports and recordings: its name, else its address. */
export function rowLabel(address: number, layout: RowLayout | undefined): string {
  const name = layout?.name.trim() || String(address);
  return layout?.unit.trim() ? `${name}, ${layout.unit.trim()}` : name;
}

export function resultCsv(r: ReadResult, rows: RowLayouts, t: T): string {
  if (isRegisters(r.fn)) {
    return toCsv(
      [t('col_address'), t('col_number'), t('col_raw'), t('col_format'), t('col_value'), t('col_unit'), t('col_name'), t('col_scale_title')],
      decodeRows(r.address, r.values as number[], rows).map((d) => {
        const layout = rows[d.start];
        const own = d.start === d.address;
        return [
          d.address,
          registerNumber(r.fn, d.address),
          rawHex([d.raw]),
          own ? FORMAT_LABELS[d.format.format] + (widthOf(d.format) > 1 ? ' ' + orderLabel(d.format.order, widthOf(d.format)) : '') : `↳ ${d.start}`,
          d.value?.text ?? '',
          own ? layout?.unit ?? '' : '',
          own ? layout?.name ?? '' : '',
          own && isScalable(d.format.format) ? d.format.scale ?? 1 : '',
        ];
      }),
    );
  }
  return toCsv(
    [t('col_address'), t('col_number'), t('col_value')],
    r.values.map((v, i) => [r.address + i, registerNumber(r.fn, r.address + i), v ? 1 : 0]),
  );
}

interface Props {
  result: ReadResult | null;
  t: T;
  sfx: string;
  rows: RowLayouts;
  onRow: (address: number, layout: RowLayout) => void;
  trend: number[];
  onToggleTrend: (address: number) => void;
  /** The download of the job's history, once the view has a job. */
  history?: ComponentChildren;
  /** The last written value as read back, shown beside its row. */
  readBack?: { address: number; text: string } | null;
  /** Present when a coil can be toggled by clicking its value. */
  onToggleCoil?: (address: number, now: boolean) => void;
}

export const ResultPanel = memo(function ResultPanel({ result: r, t, sfx, rows, onRow, trend, onToggleTrend, history, readBack, onToggleCoil }: Props) {
  return (
    <section class={'panel results' + (r?.staleSince ? ' stale' : '')} aria-labelledby={'h-results' + sfx}>
      <div class="panel-head">
        <h2 id={'h-results' + sfx}>{t('results')}</h2>
        {r ? (
          <span class="muted" id={'read-meta' + sfx}>
            {t(`fn_${r.fn}`)} · {Number.isFinite(r.ms) ? t('read_at', { t: clock(r.at), ms: Math.round(r.ms) }) : clock(r.at)}
          </span>
        ) : null}
        {r?.staleSince ? (
          <span class="stale-note" id={'stale-note' + sfx} role="status">
            {t('no_answer_since', { t: clock(r.staleSince).slice(0, 8) })}
          </span>
        ) : null}
        <span class="head-actions">
          {history}
          <button
            type="button"
            class="secondary"
            id={'export-table' + sfx}
            disabled={!r}
            onClick={() => r && downloadCsv(`korvane-${r.fn}-${stamp(r.at)}.csv`, resultCsv(r, rows, t))}
          >
            {t('export_csv')}
          </button>
        </span>
      </div>
      {!r ? (
        <p class="muted">{t('no_data')}</p>
      ) : isRegisters(r.fn) ? (
        <RegisterTable r={r} t={t} sfx={sfx} rows={rows} onRow={onRow} trend={trend} onToggleTrend={onToggleTrend} readBack={readBack ?? null} />
      ) : (
        <BitTable r={r} t={t} sfx={sfx} onToggle={r.fn === 'coils' ? onToggleCoil : undefined} />
      )}
    </section>
  );
});

function BitTable({ r, t, sfx, onToggle }: { r: ReadResult; t: T; sfx: string; onToggle?: (address: number, now: boolean) => void }) {
  const w = useRowWindow(r.values.length);
  return (
    <div class="table-wrap" ref={w.ref} tabIndex={0}>
      <table class="data fixed bits" id={'result-table' + sfx}>
        <thead>
          <tr>
            <th scope="col">{t('col_address')}</th>
            <th scope="col">{t('col_number')}</th>
            <th scope="col">{t('col_value')}</th>
          </tr>
        </thead>
        <tbody>
          <Spacer h={w.padTop} />
          {r.values.slice(w.first, w.last).map((v, k) => {
            const i = w.first + k;
            return (
              <tr key={i}>
                <td class="num">{r.address + i}</td>
                <td class="num">{registerNumber(r.fn, r.address + i)}</td>
                <td class={v ? 'bit-on' : 'bit-off'}>
                  {onToggle ? (
                    <button type="button" class="bit-toggle" id={`coil-${r.address + i}${sfx}`} aria-pressed={!!v} title={t('coil_toggle', { a: r.address + i })} onClick={() => onToggle(r.address + i, !!v)}>
                      {v ? t('on') : t('off')}
                    </button>
                  ) : v ? (
                    t('on')
                  ) : (
                    t('off')
                  )}
                </td>
              </tr>
            );
          })}
          <Spacer h={w.padBottom} />
        </tbody>
      </table>
    </div>
  );
}

interface TableProps {
  r: ReadResult;
  t: T;
  sfx: string;
  rows: RowLayouts;
  onRow: (address: number, layout: RowLayout) => void;
  trend: number[];
  onToggleTrend: (a: number) => void;
  readBack: { address: number; text: string } | null;
}

/** Registers by address, raw, each row decoded in its own format (a value spanning registers on its first row). */
function RegisterTable({ r, t, sfx, rows, onRow, trend, onToggleTrend, readBack }: TableProps) {
  const decoded = useMemo(() => decodeRows(r.address, r.values as number[], rows), [r.values, r.address, rows]);
  const full = trend.length >= MAX_TREND_SERIES;
  const w = useRowWindow(decoded.length);
  return (
    <div class="table-wrap" ref={w.ref} tabIndex={0}>
      <table class="data fixed regs" id={'result-table' + sfx}>
        <thead>
          <tr>
            <th scope="col">{t('col_address')}</th>
            <th scope="col" class="wide">{t('col_number')}</th>
            <th scope="col" class="wide">{t('col_raw')}</th>
            <th scope="col">{t('col_format')}</th>
            <th scope="col">{t('col_order')}</th>
            <th scope="col">{t('col_value')}</th>
            <th scope="col" class="wide" title={t('col_scale_title')}>×</th>
            <th scope="col" class="wide">{t('col_name')}</th>
            <th scope="col" class="wide">{t('col_unit')}</th>
            <th scope="col">{t('col_trend')}</th>
          </tr>
        </thead>
        <tbody>
          <Spacer h={w.padTop} />
          {decoded.slice(w.first, w.last).map((d) => {
            const slot = trend.indexOf(d.address);
            return (
              <RegisterRow
                key={d.address}
                fn={r.fn}
                d={d}
                layout={rows[d.address]}
                slot={slot}
                trendDisabled={slot < 0 && full}
                back={readBack?.address === d.address ? readBack.text : undefined}
                t={t}
                onRow={onRow}
                onToggle={onToggleTrend}
              />
            );
          })}
          <Spacer h={w.padBottom} />
        </tbody>
      </table>
    </div>
  );
}

interface RowProps {
  fn: ReadFunction;
  d: DecodedRow;
  /** The row's own settings; undefined while it keeps the default. */
  layout: RowLayout | undefined;
  /** Position among the trend series, -1 when not on the trend. */
  slot: number;
  trendDisabled: boolean;
  /** The value last written here, as read back. */
  back?: string;
  t: T;
  onRow: (address: number, layout: RowLayout) => void;
  onToggle: (a: number) => void;
}

const sameRow = (a: RowProps, b: RowProps) =>
  a.d.raw === b.d.raw && a.d.start === b.d.start && a.d.value?.text === b.d.value?.text && a.d.cut === b.d.cut && a.layout === b.layout && a.slot === b.slot && a.trendDisabled === b.trendDisabled && a.back === b.back && a.t === b.t && a.fn === b.fn;

// Rows whose value and settings did not change between polls are skipped entirely.
const RegisterRow = memo(function RegisterRow({ fn, d, layout, slot, trendDisabled, back, t, onRow, onToggle }: RowProps) {
  const a = d.address;
  const own = d.start === a;
  const cur: RowLayout = layout ?? { ...DEFAULT_ROW, name: '', unit: '' };
  const change = (patch: Partial<RowLayout>) => onRow(a, { ...cur, ...patch });
  const width = widthOf(cur);
  return (
    <tr class={own ? '' : 'covered'}>
      <td class="num">{a}</td>
      <td class="num wide">{registerNumber(fn, a)}</td>
      <td class="mono wide">{rawHex([d.raw])}</td>
      <td>
        {own ? (
          <select aria-label={`${t('col_format')} ${a}`} value={cur.format} onChange={(e) => change({ format: (e.currentTarget as HTMLSelectElement).value as Format })}>
            {FORMATS.map((f) => (
              <option key={f} value={f}>
                {FORMAT_LABELS[f]}
              </option>
            ))}
          </select>
        ) : (
          <span class="muted">↳ {d.start}</span>
        )}
      </td>
      <td>
        {own && cur.format === 'ascii' ? (
          <input
            type="number"
            class="len"
            min={1}
            max={MAX_ASCII_REGISTERS}
            aria-label={`${t('col_length')} ${a}`}
            value={cur.length}
            onChange={(e) => change({ length: Math.min(Math.max(Number((e.currentTarget as HTMLInputElement).value) || 1, 1), MAX_ASCII_REGISTERS) })}
          />
        ) : null}
        {own && (width > 1 || cur.format === 'ascii') ? (
          <select aria-label={`${t('col_order')} ${a}`} value={cur.order} onChange={(e) => change({ order: (e.currentTarget as HTMLSelectElement).value as Order })}>
            {ORDERS.map((o) => (
              <option key={o} value={o}>
                {cur.format === 'ascii' ? (o === 'BADC' || o === 'DCBA' ? 'BA' : 'AB') + (o === 'CDAB' || o === 'DCBA' ? '↺' : '') : orderLabel(o, width)}
              </option>
            ))}
          </select>
        ) : null}
      </td>
      <td class={'value' + (d.value?.num === null ? '' : ' num')}>
        {d.value ? (
          <>
            {d.value.text}
            {cur.unit ? <span class="muted"> {cur.unit}</span> : null}
            {back !== undefined ? <span class="read-back" data-address={a}> ← {t('col_readback', { v: back })}</span> : null}
          </>
        ) : d.cut ? (
          <span class="muted">{t('cut_value', { n: width })}</span>
        ) : null}
      </td>
      <td class="wide">
        {own && isScalable(cur.format) ? (
          <input
            type="text"
            inputMode="decimal"
            class="label"
            aria-label={`${t('col_scale_title')} ${a}`}
            value={String(cur.scale ?? 1)}
            onChange={(e) => {
              const p = parseDecimal((e.currentTarget as HTMLInputElement).value);
              if (p.ok && p.value !== 0 && Number.isFinite(p.value)) change({ scale: p.value });
              else (e.currentTarget as HTMLInputElement).value = String(cur.scale ?? 1);
            }}
          />
        ) : null}
      </td>
      <td class="wide">
        {own ? (
          <input type="text" class="label" aria-label={`${t('col_name')} ${a}`} value={cur.name} maxLength={40} onChange={(e) => change({ name: (e.currentTarget as HTMLInputElement).value })} />
        ) : null}
      </td>
      <td class="wide">
        {own ? (
          <input type="text" class="label" aria-label={`${t('col_unit')} ${a}`} value={cur.unit} maxLength={40} onChange={(e) => change({ unit: (e.currentTarget as HTMLInputElement).value })} />
        ) : null}
      </td>
      <td class="center">
        {own && d.value && d.value.num !== null ? (
          <input
            type="checkbox"
            aria-label={`${t('col_trend')} ${a}`}
            checked={slot >= 0}
            disabled={trendDisabled}
            onChange={() => onToggle(a)}
            style={slot >= 0 ? { accentColor: TREND_COLORS[slot % TREND_COLORS.length] } : undefined}
          />
        ) : null}
      </td>
    </tr>
  );
}, sameRow);
