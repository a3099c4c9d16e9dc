import { memo } from 'preact/compat';
import type { ReadFunction, Transport } from '../lib/api';
import { toCsv } from '../lib/csv';
import type { T } from '../lib/i18n';
import { bin16, formatFloat32, hex16, orderName, pairs32, registerNumber, toSigned16, type ByteOrder } from '../lib/registers';
import { MAX_TREND_SERIES, TREND_COLORS } from '../lib/trend';
import { clock, downloadCsv, stamp } from './download';
import { Spacer, useRowWindow } from './rowWindow';

export interface ReadResult {
  fn: ReadFunction;
  transport: Transport;
  address: number;
  values: (number | boolean)[];
  byteOrder: ByteOrder;
  wordSwap: boolean;
  at: Date;
  ms: number;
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
}

export const ResultPanel = memo(function ResultPanel({ result: r, t, trend, onToggleTrend }: Props) {
  return (
    <section class="panel results" aria-labelledby="h-results">
      <div class="panel-head">
        <h2 id="h-results">{t('results')}</h2>
        {r ? (
          <span class="muted" id="read-meta">
            {t(`fn_${r.fn}`)} · {t('read_at', { t: clock(r.at), ms: Math.round(r.ms) })}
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
        <RegisterTables r={r} t={t} trend={trend} onToggleTrend={onToggleTrend} />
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

function RegisterTables({ r, t, trend, onToggleTrend }: { r: ReadResult; t: T; trend: number[]; onToggleTrend: (a: number) => void }) {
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
      {regs.length >= 2 ? <Pairs32 r={r} t={t} /> : null}
    </>
  );
}

function Pairs32({ r, t }: { r: ReadResult; t: T }) {
  const pairs = pairs32(r.values as number[]);
  const order = orderName(r.byteOrder, r.wordSwap);
  const w = useRowWindow(pairs.length);
  return (
    <details class="view32" open>
      <summary>
        {t('view32')} · <strong id="order-name">{order}</strong> ({r.byteOrder}
        {r.wordSwap ? ', word swap' : ''})
      </summary>
      <div class="table-wrap short" ref={w.ref} tabIndex={0}>
        <table class="data fixed" id="table32">
          <thead>
            <tr>
              <th scope="col">{t('col_pair')}</th>
              <th scope="col">{t('col_order')}</th>
              <th scope="col">{t('col_raw')}</th>
              <th scope="col">int32</th>
              <th scope="col">uint32</th>
              <th scope="col">float32</th>
            </tr>
          </thead>
          <tbody>
            <Spacer h={w.padTop} />
            {pairs.slice(w.first, w.last).map((p) => (
              <tr key={p.index}>
                <td class="num">
                  {r.address + p.index}–{r.address + p.index + 1}
                </td>
                <td class="mono">{order}</td>
                <td class="mono">{p.hex}</td>
                <td class="num">{p.int32}</td>
                <td class="num">{p.uint32}</td>
                <td class="num">{formatFloat32(p.float32)}</td>
              </tr>
            ))}
            <Spacer h={w.padBottom} />
          </tbody>
        </table>
      </div>
    </details>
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
