// Reads and writes of the device the form names: each keeps its own banner and
// busy flag; single reads and the samples of the view's job feed the result table,
// the samples the trend too.

import { useCallback, useRef, useState } from 'preact/hooks';
import { call, readRoute, readValues, writeCoil, writeCoils, writeRegisters, writeRoute, type ApiError, type BitsAnswer, type LogSink, type RegistersAnswer, type WriteAnswer } from '../lib/api';
import { decodeValue, DEFAULT_ROW, rawHex, scaled } from '../lib/decode';
import { addSample } from '../lib/jobTrend';
import type { LiveSample } from '../lib/live';
import type { PollJob } from '../lib/polls';
import { viewFunction } from '../lib/pollJob';
import { clientTimeoutMs, type FormContext } from '../lib/request';
import { MAX_TREND_SERIES, TrendStore } from '../lib/trend';
import type { Banner } from './form';
import type { ReadResult } from './ResultPanel';
import type { ViewForm } from './useViewForm';

/** Called after a failed RTU request: the serial line may be gone. */
export type LineTrouble = () => void;

export function useReader(form: ViewForm, log: LogSink, onLineTrouble: LineTrouble) {
  const [result, setResult] = useState<ReadResult | null>(null);
  const [banner, setBanner] = useState<Banner>({});
  const [busy, setBusy] = useState(false);
  const [trendTick, setTrendTick] = useState(0);
  const trendStore = useRef(new TrendStore(600)).current;
  const { sRef, setS, build, markServerError } = form;

  /** One read now, outside any job. */
  const read = async (): Promise<boolean> => {
    const cur = sRef.current;
    const body = build('read');
    if (!body) {
      setBanner({ warn: form.t('v_fix_fields') });
      return false;
    }
    setBusy(true);
    const o = await call<RegistersAnswer | BitsAnswer>('POST', readRoute(cur.transport, cur.fn), body, { timeoutMs: clientTimeoutMs(cur), log });
    setBusy(false);
    if (!o.ok) {
      markServerError(o.error, 'read');
      setBanner({ error: o.error });
      // the values on screen stay, marked as no longer current
      setResult((prev) => (prev && !prev.staleSince ? { ...prev, staleSince: new Date() } : prev));
      if (cur.transport === 'rtu') onLineTrouble();
      return false;
    }
    setResult({ fn: cur.fn, transport: cur.transport, address: body.address as number, values: readValues(o.data), at: new Date(), ms: o.ms });
    setBanner((b) => (b.error || b.warn || b.message ? {} : b));
    return true;
  };

  /** Samples of the view's job: the table shows the last (or its failure), the trend all of them. */
  const showSamples = (batch: LiveSample[], job: PollJob) => {
    const last = batch[batch.length - 1];
    if (!last) return;
    const cur = sRef.current;
    const fn = viewFunction(job.function) ?? cur.fn;
    const trended = (fn === 'holding' || fn === 'input') && cur.trend.length > 0;
    // trend the decoded value of each chosen row (a 32-bit float, a scaled counter, ...); a failed poll breaks the lines
    for (const sample of batch) if (trended || !sample.ok) addSample(trendStore, sample, job.address, cur.rows, cur.trend);
    if (trended || batch.some((x) => !x.ok)) setTrendTick((x) => x + 1);
    if (!last.ok) {
      const error = { status: 0, code: last.code ?? 'UNKNOWN_ERROR', detail: last.detail ?? '' };
      setBanner((b) => (b.error?.code === error.code && b.error.detail === error.detail ? b : { error }));
      setResult((prev) => (prev && !prev.staleSince ? { ...prev, staleSince: new Date(last.time) } : prev));
      return;
    }
    const values = last.registers ?? last.bits ?? [];
    setResult({ fn, transport: job.rtu ? 'rtu' : 'tcp', address: job.address, values, at: new Date(last.time), ms: NaN });
    // keep the same (empty) banner object while polls succeed: nothing to redraw
    setBanner((b) => (b.error || b.warn || b.message ? {} : b));
  };

  /** Forgets the last result: it belonged to another device. */
  const forget = () => {
    setResult(null);
    setBanner({});
  };

  const clearTrend = () => {
    trendStore.clear();
    setTrendTick((x) => x + 1);
  };

  const toggleTrend = useCallback((address: number) => {
    setS((prev) => {
      const has = prev.trend.includes(address);
      if (!has && prev.trend.length >= MAX_TREND_SERIES) return prev;
      const trend = has ? prev.trend.filter((a) => a !== address) : [...prev.trend, address].sort((a, b) => a - b);
      trendStore.keep(trend);
      return { ...prev, trend };
    });
  }, [setS, trendStore]);

  return { result, banner, setBanner, forget, busy, read, showSamples, trendStore, trendTick, clearTrend, toggleTrend };
}

/** The last written value as read back, shown beside its row. */
export interface ReadBack {
  address: number;
  text: string;
}

export function useWriter(form: ViewForm, log: LogSink, onLineTrouble: LineTrouble, onWritten: () => void) {
  const [banner, setBanner] = useState<Banner>({});
  const [busy, setBusy] = useState(false);
  const [readBack, setReadBack] = useState<ReadBack | null>(null);
  const { sRef, build, markServerError } = form;
  const t = form.t;

  const failed = (e: ApiError, context: FormContext) => {
    markServerError(e, context);
    setBanner({ error: e });
    if (sRef.current.transport === 'rtu') onLineTrouble();
  };

  /** Reads `count` registers or coils from `address` back; null when that fails. */
  const readAgain = async (device: Record<string, unknown>, fn: 'holding' | 'coils', address: number, count: number) => {
    const cur = sRef.current;
    const o = await call<RegistersAnswer | BitsAnswer>('POST', readRoute(cur.transport, fn), { ...device, address, count }, { timeoutMs: clientTimeoutMs(cur), log });
    if (!o.ok) return { error: o.error.code };
    const v = readValues(o.data);
    return v.length === count ? { values: v } : { error: 'BAD_ANSWER' };
  };
  const deviceOf = (body: Record<string, unknown>) => {
    const { address: _a, value: _v, values: _vs, ...device } = body;
    return device;
  };

  /** The value typed in the row's format: function 06 for one register, 16 for a value over several; read back. */
  const write = async () => {
    const cur = sRef.current;
    const body = build('write');
    if (!body) return setBanner({ warn: t('v_fix_fields') });
    const address = body.address as number;
    const words = Array.isArray(body.values) ? (body.values as number[]) : [body.value as number];
    setBusy(true);
    const opts = { timeoutMs: clientTimeoutMs(cur), log };
    const o = Array.isArray(body.values) ? await writeRegisters(cur.transport, deviceOf(body), address, words, opts) : await call<WriteAnswer>('POST', writeRoute(cur.transport), body, opts);
    if (!o.ok) {
      setBusy(false);
      return failed(o.error, 'write');
    }
    // read the registers back: a device may clamp, refuse silently or round what it was sent
    const back = await readAgain(deviceOf(body), 'holding', address, words.length);
    setBusy(false);
    const row = cur.rows[address] ?? DEFAULT_ROW;
    const shown = (w: number[]) => scaled(decodeValue(w, row), row).text;
    const written = t('written', { v: shown(words), a: address });
    if (back.values) {
      const text = shown(back.values as number[]);
      setReadBack({ address, text });
      setBanner({ message: `${written} · ${t('read_back', { v: text })}` });
    } else {
      setReadBack(null);
      setBanner({ message: `${written} · ${t('read_back_failed', { code: back.error })}` });
    }
    onWritten();
  };

  /** Registers as listed, with function 16; read back. */
  const writeList = async () => {
    const cur = sRef.current;
    const body = build('write_list');
    if (!body) return setBanner({ warn: t('v_fix_fields') });
    const address = body.address as number;
    const values = body.values as number[];
    setBusy(true);
    const o = await writeRegisters(cur.transport, deviceOf(body), address, values, { timeoutMs: clientTimeoutMs(cur), log });
    if (!o.ok) {
      setBusy(false);
      return failed(o.error, 'write_list');
    }
    const back = await readAgain(deviceOf(body), 'holding', address, values.length);
    setBusy(false);
    const written = t('written_n', { n: values.length, a: address });
    setBanner({ message: `${written} · ${back.values ? t('read_back', { v: rawHex(back.values as number[]) }) : t('read_back_failed', { code: back.error })}` });
    onWritten();
  };

  /** Coils as listed, with function 15; read back. */
  const writeCoilList = async () => {
    const cur = sRef.current;
    const body = build('write_coils');
    if (!body) return setBanner({ warn: t('v_fix_fields') });
    const address = body.address as number;
    const values = body.values as boolean[];
    setBusy(true);
    const o = await writeCoils(cur.transport, deviceOf(body), address, values, { timeoutMs: clientTimeoutMs(cur), log });
    if (!o.ok) {
      setBusy(false);
      return failed(o.error, 'write_coils');
    }
    const back = await readAgain(deviceOf(body), 'coils', address, values.length);
    setBusy(false);
    const written = t('coils_written', { n: values.length, a: address });
    setBanner({ message: `${written} · ${back.values ? t('read_back', { v: back.values.map((b) => (b ? 1 : 0)).join(' ') }) : t('read_back_failed', { code: back.error })}` });
    onWritten();
  };

  /** One coil to the other state, with function 05; the table is read again. */
  const toggleCoil = async (address: number, now: boolean) => {
    const cur = sRef.current;
    const device = build('device');
    if (!device) return setBanner({ warn: t('v_fix_fields') });
    setBusy(true);
    const o = await writeCoil(cur.transport, device, address, !now, { timeoutMs: clientTimeoutMs(cur), log });
    setBusy(false);
    if (!o.ok) return failed(o.error, 'device');
    setBanner({ message: t('coil_written', { a: address, v: !now ? t('on') : t('off') }) });
    onWritten();
  };

  return { banner, setBanner, busy, write, writeList, writeCoilList, toggleCoil, readBack, setReadBack };
}
