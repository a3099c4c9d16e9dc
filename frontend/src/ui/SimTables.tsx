import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { ApiError, LogSink } from '../lib/api';
import { decodeRows, DEFAULT_ROW, FORMATS, isScalable, orderLabel, ORDERS, rawHex, widthOf, type Format, type Order, type RowFormat } from '../lib/decode';
import { parseDecimal } from '../lib/parse';
import type { Lang, T } from '../lib/i18n';
import { registerNumber, type TableKind } from '../lib/registers';
import { MAX_SHOWN, readSimTable, REFRESH_MS, TABLES, writeSimTable, type SimDevice } from '../lib/sim';
import { encodeRowEdit } from '../lib/simEdit';
import { BannerView, type Banner } from './form';
import { FORMAT_LABELS } from './ResultPanel';

// ASCII rows need a length field; the simulator's rows keep to numbers and bit forms
const ROW_FORMATS = FORMATS.filter((f) => f !== 'ascii');

interface Props {
  device: SimDevice;
  t: T;
  lang: Lang;
  log: LogSink;
}

/** One unit's table of a simulated device, a range at a time, in the workbench's row formats; cells write the device. */
export function SimTables({ device, t, lang, log }: Props) {
  const [unit, setUnit] = useState(device.units[0]?.unit ?? 1);
  const [table, setTable] = useState<TableKind>('holding');
  const [addressText, setAddressText] = useState('0');
  const [countText, setCountText] = useState('10');
  const [formats, setFormats] = useState<Record<number, RowFormat>>({});
  const [values, setValues] = useState<(number | boolean)[] | null>(null);
  const [banner, setBanner] = useState<Banner>({});
  const address = /^\d{1,5}$/.test(addressText.trim()) ? Math.min(Number(addressText), 65535) : 0;
  const count = /^\d{1,3}$/.test(countText.trim()) ? Math.min(Math.max(Number(countText), 1), MAX_SHOWN, 65536 - address) : 10;
  const rangeKey = `${device.id}/${unit}/${table}/${address}/${count}`;
  const keyRef = useRef(rangeKey);
  keyRef.current = rangeKey;

  const read = useCallback(async () => {
    if (document.hidden) return;
    const key = rangeKey;
    const o = await readSimTable(device.id, unit, table, address, count, { timeoutMs: 5000 });
    // an answer for a range no longer shown is dropped
    if (keyRef.current !== key) return;
    if (o.ok) setValues(o.data.values);
    else setBanner({ error: o.error });
  }, [device.id, unit, table, address, count, rangeKey]);

  // generators move the values: they are read again while shown
  useEffect(() => {
    setValues(null);
    void read();
    const timer = setInterval(() => void read(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [read]);

  const write = async (at: number, words: number[]): Promise<ApiError | null> => {
    const o = await writeSimTable(device.id, unit, table, at, words, { timeoutMs: 10000, log });
    if (!o.ok) {
      setBanner({ error: o.error });
      return o.error;
    }
    setBanner({});
    void read();
    return null;
  };

  const bits = table === 'coils' || table === 'discrete';
  return (
    <section class="panel sim-tables" aria-labelledby="h-sim-tables">
      <h3 id="h-sim-tables" class="sub">
        {t('sim_tables')}
      </h3>
      <div class="sim-range">
        <div class="field">
          <label for="sim-unit">{t('unit')}</label>
          <select id="sim-unit" value={unit} onChange={(e) => setUnit(Number((e.currentTarget as HTMLSelectElement).value))}>
            {device.units.map((u) => (
              <option key={u.unit} value={u.unit}>
                {u.unit}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="sim-table">{t('sim_table')}</label>
          <select id="sim-table" value={table} onChange={(e) => setTable((e.currentTarget as HTMLSelectElement).value as TableKind)}>
            {TABLES.map((x) => (
              <option key={x} value={x}>
                {t(`fn_${x}` as const)}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="sim-address">{t('sim_first')}</label>
          <input id="sim-address" type="text" inputMode="numeric" value={addressText} onInput={(e) => setAddressText((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="sim-count">{t('sim_count')}</label>
          <input id="sim-count" type="text" inputMode="numeric" value={countText} onInput={(e) => setCountText((e.currentTarget as HTMLInputElement).value)} />
          <div class="field-hint">1..{MAX_SHOWN}</div>
        </div>
      </div>
      <BannerView b={banner} t={t} lang={lang} id="sim-table-banner" />
      {values === null ? (
        <p class="muted">…</p>
      ) : bits ? (
        <BitRows t={t} table={table} first={address} values={values.map(Boolean)} onSet={(at, on) => void write(at, [on ? 1 : 0])} />
      ) : (
        <RegisterRows t={t} table={table} first={address} values={values.map(Number)} formats={formats} onFormat={(at, f) => setFormats((p) => ({ ...p, [at]: f }))} onWrite={write} />
      )}
    </section>
  );
}

function BitRows({ t, table, first, values, onSet }: { t: T; table: TableKind; first: number; values: boolean[]; onSet: (address: number, on: boolean) => void }) {
  return (
    <div class="table-wrap short">
      <table class="data sim-values" id="sim-values">
        <thead>
          <tr>
            <th scope="col">{t('col_address')}</th>
            <th scope="col">{t('col_number')}</th>
            <th scope="col">{t('col_value')}</th>
          </tr>
        </thead>
        <tbody>
          {values.map((on, i) => (
            <tr key={first + i} data-address={first + i} class={on ? 'bit-on' : 'bit-off'}>
              <td class="num">{first + i}</td>
              <td class="num">{registerNumber(table, first + i)}</td>
              <td>
                <button type="button" class="bit-toggle" aria-pressed={on} aria-label={t('sim_bit_label', { a: first + i })} onClick={() => onSet(first + i, !on)}>
                  {on ? 'ON (1)' : 'OFF (0)'}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

interface RegisterRowsProps {
  t: T;
  table: TableKind;
  first: number;
  values: number[];
  formats: Record<number, RowFormat>;
  onFormat: (address: number, f: RowFormat) => void;
  onWrite: (address: number, words: number[]) => Promise<ApiError | null>;
}

function RegisterRows({ t, table, first, values, formats, onFormat, onWrite }: RegisterRowsProps) {
  const rows = decodeRows(first, values, formats);
  return (
    <div class="table-wrap short">
      <table class="data regs sim-values" id="sim-values">
        <thead>
          <tr>
            <th scope="col">{t('col_address')}</th>
            <th scope="col">{t('col_number')}</th>
            <th scope="col">{t('col_raw')}</th>
            <th scope="col">{t('col_format')}</th>
            <th scope="col">{t('col_value')}</th>
            <th scope="col">{t('sim_new_value')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((d) => {
            const own = d.start === d.address;
            const f = formats[d.address] ?? DEFAULT_ROW;
            const width = widthOf(f);
            return (
              <tr key={d.address} data-address={d.address} class={own ? '' : 'covered'}>
                <td class="num">{d.address}</td>
                <td class="num">{registerNumber(table, d.address)}</td>
                <td class="mono">{rawHex([d.raw])}</td>
                <td>
                  {own ? (
                    <>
                      <select aria-label={`${t('col_format')} ${d.address}`} value={f.format} onChange={(e) => onFormat(d.address, { ...f, format: (e.currentTarget as HTMLSelectElement).value as Format })}>
                        {ROW_FORMATS.map((x) => (
                          <option key={x} value={x}>
                            {FORMAT_LABELS[x]}
                          </option>
                        ))}
                      </select>
                      {width > 1 ? (
                        <select aria-label={`${t('col_order')} ${d.address}`} value={f.order} onChange={(e) => onFormat(d.address, { ...f, order: (e.currentTarget as HTMLSelectElement).value as Order })}>
                          {ORDERS.map((o) => (
                            <option key={o} value={o}>
                              {orderLabel(o, width)}
                            </option>
                          ))}
                        </select>
                      ) : null}
                      {isScalable(f.format) ? (
                        <input
                          type="text"
                          inputMode="decimal"
                          class="len"
                          aria-label={`${t('col_scale_title')} ${d.address}`}
                          title={t('col_scale_title')}
                          value={String(f.scale ?? 1)}
                          onChange={(e) => {
                            // a factor of 0 would make every typed value unwritable
                            const p = parseDecimal((e.currentTarget as HTMLInputElement).value);
                            if (p.ok && p.value !== 0 && Number.isFinite(p.value)) onFormat(d.address, { ...f, scale: p.value });
                            else (e.currentTarget as HTMLInputElement).value = String(f.scale ?? 1);
                          }}
                        />
                      ) : null}
                    </>
                  ) : (
                    <span class="muted">↳ {d.start}</span>
                  )}
                </td>
                <td class="value num">{d.value ? d.value.text : d.cut ? <span class="muted">{t('cut_value', { n: width })}</span> : null}</td>
                <td>{own && !d.cut ? <EditCell t={t} address={d.address} f={f} onWrite={onWrite} /> : null}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

/** A new value typed in the row's format; before writing it shows the registers it becomes. */
function EditCell({ t, address, f, onWrite }: { t: T; address: number; f: RowFormat; onWrite: (address: number, words: number[]) => Promise<ApiError | null> }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const edit = text === '' ? null : encodeRowEdit(text, f);
  const send = async () => {
    if (!edit?.ok || busy) return;
    setBusy(true);
    const failed = await onWrite(address, edit.registers);
    setBusy(false);
    if (!failed) setText('');
  };
  const note = edit ? (edit.ok ? t('sim_writes', { w: edit.preview }) : t(edit.reason)) : '';
  return (
    <span class="sim-edit">
      <input
        type="text"
        id={`sim-edit-${address}`}
        aria-label={t('sim_edit_label', { a: address })}
        aria-invalid={edit && !edit.ok ? 'true' : undefined}
        aria-describedby={`sim-preview-${address}`}
        value={text}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === 'Enter' && void send()}
      />
      <button type="button" class="small-button" id={`sim-write-${address}`} disabled={!edit?.ok || busy} onClick={() => void send()}>
        {t('sim_write')}
      </button>
      <span id={`sim-preview-${address}`} class={'small ' + (edit && !edit.ok ? 'field-error' : 'muted')} role="status">
        {note}
      </span>
    </span>
  );
}
