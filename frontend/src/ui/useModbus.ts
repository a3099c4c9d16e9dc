// Reads and writes of the device the form names: each keeps its own banner and
// busy flag; reads feed the result table and, while polling, the trend.

import { useCallback, useRef, useState } from 'preact/hooks';
import { call, readRoute, readValues, writeCoil, writeCoils, writeRegisters, writeRoute, type ApiError, type BitsAnswer, type LogSink, type RegistersAnswer, type WriteAnswer } from '../lib/api';
import { decodeRows, decodeValue, DEFAULT_ROW, rawHex, scaled } from '../lib/decode';
import { PollRecorder, type Cell } from '../lib/pollLog';
import { clientTimeoutMs, type FormContext } from '../lib/request';
import type { Settings } from '../lib/settings';
import { downloadCsv, stamp } from './download';
import { MAX_TREND_SERIES, TrendStore } from '../lib/trend';
import type { Banner } from './form';
import { rowLabel, type ReadResult } from './ResultPanel';
import type { ViewForm } from './useViewForm';

/** Called after a failed RTU request: the serial line may be gone. */
export type LineTrouble = () => void;

/** The device a read goes to, as recordings name it. */
export function deviceName(s: Settings): string {
  return s.transport === 'tcp' ? `tcp ${s.host.trim()}:${s.tcpPort.trim()} unit ${s.unit.trim()}` : `rtu ${s.serialPort.trim()} unit ${s.unit.trim()}`;
}

/** One value per shown row: decoded registers by their rows' formats, or bits as 0/1. */
function cellsOf(res: ReadResult, s: Settings): Cell[] {
  if (res.fn === 'coils' || res.fn === 'discrete') return res.values.map((v, i) => ({ address: res.address + i, label: String(res.address + i), text: v ? '1' : '0' }));
  return decodeRows(res.address, res.values as number[], s.rows).flatMap((d) =>
    d.value ? [{ address: d.address, label: rowLabel(d.address, s.rows[d.address]), text: d.value.text }] : [],
  );
}

export function useReader(form: ViewForm, log: LogSink, onLineTrouble: LineTrouble) {
  const [result, setResult] = useState<ReadResult | null>(null);
  const [banner, setBanner] = useState<Banner>({});
  const [busy, setBusy] = useState(false);
  const [trendTick, setTrendTick] = useState(0);
  const trendStore = useRef(new TrendStore(600)).current;
  const recorder = useRef<{ rec: PollRecorder; active: boolean } | null>(null);
  const [recording, setRecording] = useState<{ lines: number; active: boolean } | null>(null);
  const { sRef, setS, build, markServerError } = form;

  const record = (at: Date, cells: Cell[] | null, outcome?: string) => {
    const r = recorder.current;
    if (!r?.active) return;
    if (!r.rec.record(at, cells, outcome)) r.active = false;
    setRecording({ lines: r.rec.count, active: r.active });
  };
  const toggleRecording = () => {
    const r = recorder.current;
    if (r?.active) r.active = false;
    else recorder.current = { rec: new PollRecorder(deviceName(sRef.current)), active: true };
    setRecording({ lines: recorder.current!.rec.count, active: recorder.current!.active });
  };
  const downloadRecording = () => {
    const r = recorder.current;
    if (r) downloadCsv(`korvane-recording-${stamp(r.rec.started)}.csv`, r.rec.text());
  };

  const read = async (fromPoll: boolean): Promise<boolean> => {
    const cur = sRef.current;
    const body = build('read');
    if (!body) {
      setBanner({ warn: form.t('v_fix_fields') });
      return false;
    }
    if (!fromPoll) setBusy(true);
    const o = await call<RegistersAnswer | BitsAnswer>('POST', readRoute(cur.transport, cur.fn), body, { timeoutMs: clientTimeoutMs(cur), log });
    if (!fromPoll) setBusy(false);
    if (!o.ok) {
      markServerError(o.error, 'read');
      setBanner({ error: o.error });
      // the values on screen stay, marked as no longer current; the trend breaks here
      setResult((prev) => (prev && !prev.staleSince ? { ...prev, staleSince: new Date() } : prev));
      if (fromPoll) {
        trendStore.gap(Date.now());
        setTrendTick((x) => x + 1);
      }
      record(new Date(), null, o.error.code);
      if (cur.transport === 'rtu') onLineTrouble();
      return false;
    }
    const values = readValues(o.data);
    const now = Date.now();
    const res: ReadResult = {
      fn: cur.fn,
      transport: cur.transport,
      address: body.address as number,
      values,
      at: new Date(now),
      ms: o.ms,
    };
    setResult(res);
    // keep the same (empty) banner object while polls succeed: nothing to redraw
    setBanner((b) => (b.error || b.warn || b.message ? {} : b));
    if (recorder.current?.active) record(res.at, cellsOf(res, cur));
    if (fromPoll && (cur.fn === 'holding' || cur.fn === 'input') && cur.trend.length > 0) {
      // trend the decoded value of each chosen row (a 32-bit float, a scaled counter, ...)
      const rows = decodeRows(res.address, values as number[], cur.rows);
      for (const a of cur.trend) {
        const d = rows[a - res.address];
        if (d && d.start === a && d.value) trendStore.add(a, now, d.value.num ?? NaN);
      }
      setTrendTick((x) => x + 1);
    }
    return true;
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

  return { result, banner, setBanner, forget, busy, read, recording, toggleRecording, downloadRecording, trendStore, trendTick, clearTrend, toggleTrend };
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
