// Reads and writes of the device the form names: each keeps its own banner and
// busy flag; reads feed the result table and, while polling, the trend.

import { useCallback, useRef, useState } from 'preact/hooks';
import { call, readRoute, readValues, writeRoute, type BitsAnswer, type LogSink, type RegistersAnswer, type WriteAnswer } from '../lib/api';
import { clientTimeoutMs } from '../lib/request';
import { MAX_TREND_SERIES, TrendStore } from '../lib/trend';
import type { Banner } from './form';
import type { ReadResult } from './ResultPanel';
import type { SettingsForm } from './useSettingsForm';

/** Called after a failed RTU request: the serial line may be gone. */
export type LineTrouble = () => void;

export function useReader(form: SettingsForm, log: LogSink, onLineTrouble: LineTrouble) {
  const [result, setResult] = useState<ReadResult | null>(null);
  const [banner, setBanner] = useState<Banner>({});
  const [busy, setBusy] = useState(false);
  const [trendTick, setTrendTick] = useState(0);
  const trendStore = useRef(new TrendStore(600)).current;
  const { sRef, setS, build, markServerError } = form;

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
    setBanner({});
    if (fromPoll && (cur.fn === 'holding' || cur.fn === 'input')) {
      for (const a of cur.trend) {
        const i = a - res.address;
        if (i >= 0 && i < values.length) trendStore.add(a, now, values[i] as number);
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

  return { result, banner, setBanner, forget, busy, read, trendStore, trendTick, clearTrend, toggleTrend };
}

export function useWriter(form: SettingsForm, log: LogSink, onLineTrouble: LineTrouble) {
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
    setBusy(false);
    if (o.ok) setBanner({ message: form.t('written', { v: body.value as number, a: body.address as number }) });
    else {
      markServerError(o.error, 'write');
      setBanner({ error: o.error });
      if (cur.transport === 'rtu') onLineTrouble();
    }
  };

  return { banner, setBanner, busy, write };
}
