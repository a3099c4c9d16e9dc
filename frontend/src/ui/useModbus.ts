// Reads and writes of the device the form names: each keeps its own banner and
// busy flag; reads feed the result table and, while polling, the trend.

import { useCallback, useRef, useState } from 'preact/hooks';
import { call, readRoute, readValues, writeRoute, type BitsAnswer, type LogSink, type RegistersAnswer, type WriteAnswer } from '../lib/api';
import { decodeRows, decodeValue, DEFAULT_ROW } from '../lib/decode';
import { PollRecorder, type Cell } from '../lib/pollLog';
import { clientTimeoutMs } from '../lib/request';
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

export function useWriter(form: ViewForm, log: LogSink, onLineTrouble: LineTrouble) {
  const [banner, setBanner] = useState<Banner>({});
  const [busy, setBusy] = useState(false);
  const { sRef, build, markServerError } = form;

  const write = async () => {
    const cur = sRef.current;
    const body = build('write');
    if (!body) {
      setBanner({ warn: form.t('v_fix_fields') });
      return;
    }
    setBusy(true);
    const o = await call<WriteAnswer>('POST', writeRoute(cur.transport), body, { timeoutMs: clientTimeoutMs(cur), log });
    if (o.ok) {
      // read the register back: a device may clamp, refuse silently or round what it was sent
      const address = body.address as number;
      const { address: _a, value: _v, ...device } = body;
      const back = await call<RegistersAnswer>('POST', readRoute(cur.transport, 'holding'), { ...device, address, count: 1 }, { timeoutMs: clientTimeoutMs(cur), log });
      setBusy(false);
      const shown = (w: number) => decodeValue([w], cur.rows[address] ?? DEFAULT_ROW).text;
      const written = form.t('written', { v: shown(body.value as number), a: address });
      const readBack = back.ok && back.data.values?.length === 1 ? form.t('read_back', { v: shown(back.data.values[0]) }) : form.t('read_back_failed', { code: back.ok ? 'BAD_ANSWER' : back.error.code });
      setBanner({ message: `${written} · ${readBack}` });
      return;
    }
    setBusy(false);
    {
      markServerError(o.error, 'write');
      setBanner({ error: o.error });
      if (cur.transport === 'rtu') onLineTrouble();
    }
  };

  return { banner, setBanner, busy, write };
}
