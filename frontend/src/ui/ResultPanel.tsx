import { memo } from 'preact/compat';
import type { ReadFunction, Transport } from '../lib/api';
import { toCsv } from '../lib/csv';
import type { T } from '../lib/i18n';
import { bin16, decodeValue, hex16, ORDERS, rawHex, toSigned16, type Order } from '../lib/decode';
import { registerNumber } from '../lib/registers';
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

function isRegisters(fn: ReadFunction): boolean {
  return fn === 'holding' || fn === 'input';
}

export function resultCsv(r: ReadResult, t: T): string {
  if (isRegisters(r.fn)) {
    return toCsv(
      [t('col_address'), t('col_number'), t('col_unsigned'), t('col_signed'), t('col_hex'), t('col_binary')],
      r.values.map((v, i) => {
        const n = v as number;
        return [r.address + i, registerNumber(r.fn, r.address + i), n, toSigned16(n), hex16(n), bin16(n)];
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
  trend: number[];
  onToggleTrend: (address: number) => void;
  order: Order;
  onOrder: (o: Order) => void;
}

export const ResultPanel = memo(function ResultPanel({ result: r, t, trend, onToggleTrend, order, onOrder }: Props) {
  return (
    <section class={'panel results' + (r?.staleSince ? ' stale' : '')} aria-labelledby="h-results">
      <div class="panel-head">
        <h2 id="h-results">{t('results')}</h2>
        {r ? (
          <span class="muted" id="read-meta">
            {t(`fn_${r.fn}`)} · {t('read_at', { t: clock(r.at), ms: Math.round(r.ms) })}
          </span>
        ) : null}
        {r?.staleSince ? (
          <span class="stale-note" id="stale-note" role="status">
            {t('no_answer_since', { t: clock(r.staleSince).slice(0, 8) })}
          </span>
        ) : null}
        <button
          type="button"
          class="secondary"
          id="export-table"
          disabled={!r}
          onClick={() => r && downloadCsv(`korvane-${r.fn}-${stamp(r.at)}.csv`, resultCsv(r, t))}
        >
          {t('export_csv')}
        </button>
      </div>
      {!r ? (
        <p class="muted">{t('no_data')}</p>
      ) : isRegisters(r.fn) ? (
        <RegisterTables r={r} t={t} trend={trend} onToggleTrend={onToggleTrend} order={order} onOrder={onOrder} />
      ) : (
        <BitTable r={r} t={t} />
      )}
    </section>
  );
});

function BitTable({ r, t }: { r: ReadResult; t: T }) {
  const w = useRowWindow(r.values.length);
  return (
    <div class="table-wrap" ref={w.ref} tabIndex={0}>
      <table class="data fixed bits" id="result-table">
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
                <td class={v ? 'bit-on' : 'bit-off'}>{v ? t('on') : t('off')}</td>
              </tr>
            );
          })}
          <Spacer h={w.padBottom} />
        </tbody>
      </table>
    </div>
  );
}

interface TablesProps {
  r: ReadResult;
  t: T;
  trend: number[];
  onToggleTrend: (a: number) => void;
  order: Order;
  onOrder: (o: Order) => void;
}

function RegisterTables({ r, t, trend, onToggleTrend, order, onOrder }: TablesProps) {
  const regs = r.values as number[];
  const full = trend.length >= MAX_TREND_SERIES;
  const w = useRowWindow(regs.length);
  return (
    <>
      <div class="table-wrap" ref={w.ref} tabIndex={0}>
        <table class="data fixed regs" id="result-table">
          <thead>
            <tr>
              <th scope="col">{t('col_address')}</th>
              <th scope="col">{t('col_number')}</th>
              <th scope="col">{t('col_unsigned')}</th>
              <th scope="col">{t('col_signed')}</th>
              <th scope="col">{t('col_hex')}</th>
              <th scope="col" class="wide">{t('col_binary')}</th>
              <th scope="col">{t('col_trend')}</th>
            </tr>
          </thead>
          <tbody>
            <Spacer h={w.padTop} />
            {regs.slice(w.first, w.last).map((v, k) => {
              const a = r.address + w.first + k;
              const slot = trend.indexOf(a);
              return <RegisterRow key={a} fn={r.fn} a={a} v={v} slot={slot} disabled={slot < 0 && full} label={t('col_trend')} onToggle={onToggleTrend} />;
            })}
            <Spacer h={w.padBottom} />
          </tbody>
        </table>
      </div>
      {regs.length >= 2 ? <Pairs32 r={r} t={t} order={order} onOrder={onOrder} /> : null}
    </>
  );
}

/** Pairs (0,1), (2,3), ... of the read; an odd last register has no partner. */
function Pairs32({ r, t, order, onOrder }: { r: ReadResult; t: T; order: Order; onOrder: (o: Order) => void }) {
  const regs = r.values as number[];
  const n = Math.floor(regs.length / 2);
  const w = useRowWindow(n);
  const rows = [];
  for (let k = w.first; k < w.last; k++) {
    const pair = regs.slice(2 * k, 2 * k + 2);
    const fmt = (format: 'i32' | 'u32' | 'f32') => decodeValue(pair, { format, order, length: 2 }).text;
    rows.push(
      <tr key={k}>
        <td class="num">
          {r.address + 2 * k}–{r.address + 2 * k + 1}
        </td>
        <td class="mono wide">{rawHex(pair)}</td>
        <td class="num">{fmt('i32')}</td>
        <td class="num wide">{fmt('u32')}</td>
        <td class="num">{fmt('f32')}</td>
      </tr>,
    );
  }
  return (
    <div class="view32">
      <div class="view32-head">
        <span>{t('view32')}</span>
        <label for="f-order32">{t('byte_order')}</label>
        <select id="f-order32" value={order} onChange={(e) => onOrder((e.currentTarget as HTMLSelectElement).value as Order)}>
          {ORDERS.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      </div>
      <div class="table-wrap short" ref={w.ref} tabIndex={0}>
        <table class="data fixed" id="table32">
          <thead>
            <tr>
              <th scope="col">{t('col_pair')}</th>
              <th scope="col" class="wide">{t('col_raw')}</th>
              <th scope="col">int32 {order}</th>
              <th scope="col" class="wide">uint32 {order}</th>
              <th scope="col">float32 {order}</th>
            </tr>
          </thead>
          <tbody>
            <Spacer h={w.padTop} />
            {rows}
            <Spacer h={w.padBottom} />
          </tbody>
        </table>
      </div>
    </div>
  );
}

interface RowProps {
  fn: ReadFunction;
  a: number;
  v: number;
  /** Position among the trend series, -1 when not on the trend. */
  slot: number;
  disabled: boolean;
  label: string;
  onToggle: (a: number) => void;
}

// Rows whose value did not change between polls are skipped entirely.
const RegisterRow = memo(function RegisterRow({ fn, a, v, slot, disabled, label, onToggle }: RowProps) {
  return (
    <tr>
      <td class="num">{a}</td>
      <td class="num">{registerNumber(fn, a)}</td>
      <td class="num">{v}</td>
      <td class="num">{toSigned16(v)}</td>
      <td class="mono">{hex16(v)}</td>
      <td class="mono wide">{bin16(v)}</td>
      <td class="center">
        <input
          type="checkbox"
          aria-label={`${label} ${a}`}
          checked={slot >= 0}
          disabled={disabled}
          onChange={() => onToggle(a)}
          style={slot >= 0 ? { accentColor: TREND_COLORS[slot % TREND_COLORS.length] } : undefined}
        />
      </td>
    </tr>
  );
});
