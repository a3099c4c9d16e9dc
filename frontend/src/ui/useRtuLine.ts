// The serial line as the server holds it: the port list, the line state (followed
// while the RTU tab is open, so a lost line shows without asking), connect and
// disconnect with their messages.

import { useCallback, useEffect, useState } from 'preact/hooks';
import {
  call,
  lineOfPort,
  lineState,
  type ApiError,
  type LineState,
  type LogSink,
  type MessageAnswer,
  type PortRecord,
  type PortsAnswer,
  type RtuParams,
  type RtuLinesAnswer,
} from '../lib/api';
import { clientTimeoutMs } from '../lib/request';
import { withLineParams } from '../lib/settings';
import type { Banner } from './form';
import type { ViewForm } from './useViewForm';

export interface Line {
  state: LineState;
  params: Partial<RtuParams>;
  /** When the line was first seen lost, until it is connected again. */
  lostAt?: Date;
}

const STATUS_EVERY_MS = 2000;

export function useRtuLine(form: ViewForm, log: LogSink, active: boolean) {
  const [ports, setPorts] = useState<PortRecord[]>([]);
  const [portsError, setPortsError] = useState<ApiError | null>(null);
  const [line, setLine] = useState<Line>({ state: 'disconnected', params: {} });
  const [banner, setBanner] = useState<Banner>({});
  const [busy, setBusy] = useState<'' | 'connect' | 'ports'>('');
  const { sRef, setS, build, markServerError } = form;

  const refreshStatus = useCallback(async (logIt: boolean) => {
    // several lines may be open, one per view: this view's is the one on its port
    const o = await call<RtuLinesAnswer>('GET', '/api/rtu/lines', undefined, { timeoutMs: 10000, log: logIt ? log : undefined });
    if (!o.ok) return;
    const status = lineOfPort(o.data.lines ?? [], sRef.current.serialPort);
    const state = lineState(status);
    const params = status?.params ?? {};
    setLine((prev) => ({ state, params, lostAt: state !== 'lost' ? undefined : prev.state === 'lost' && prev.lostAt ? prev.lostAt : new Date() }));
    // an earlier "connected" message no longer holds once the line is gone
    if (state === 'lost') setBanner((b) => (b.message ? {} : b));
    // the serial fields are locked while the line is open and show its settings
    if (state === 'connected') setS((prev) => withLineParams(prev, params));
  }, [log, setS, sRef]);

  const refreshPorts = useCallback(async () => {
    setBusy('ports');
    const o = await call<PortsAnswer>('GET', '/api/rtu/ports', undefined, { timeoutMs: 10000, log });
    setBusy('');
    if (o.ok) {
      const list = o.data.ports ?? [];
      setPorts(list);
      setPortsError(null);
      // an empty port field takes the first port found; a typed one is left alone
      if (!sRef.current.serialPort.trim() && list.length > 0) setS((prev) => ({ ...prev, serialPort: list[0].device }));
    } else {
      setPortsError(o.error);
    }
  }, [log, sRef, setS]);

  useEffect(() => {
    if (!active) return;
    void refreshPorts();
    void refreshStatus(true);
    const id = setInterval(() => void refreshStatus(false), STATUS_EVERY_MS);
    return () => clearInterval(id);
  }, [active, refreshPorts, refreshStatus]);

  const connect = async () => {
    const body = build('connect');
    if (!body) {
      setBanner({ warn: form.t('v_fix_fields') });
      return;
    }
    setBusy('connect');
    const o = await call<MessageAnswer>('POST', '/api/rtu/connect', body, { timeoutMs: clientTimeoutMs(sRef.current), log });
    setBusy('');
    if (o.ok) setBanner({ message: o.data.message });
    else {
      markServerError(o.error, 'connect');
      setBanner({ error: o.error });
    }
    await refreshStatus(true);
  };

  const disconnect = async () => {
    setBusy('connect');
    const o = await call<MessageAnswer>('POST', '/api/rtu/disconnect', { port: sRef.current.serialPort.trim() }, { timeoutMs: clientTimeoutMs(sRef.current), log });
    setBusy('');
    setBanner(o.ok ? { message: o.data.message } : { error: o.error });
    await refreshStatus(true);
  };

  return { ports, portsError, line, banner, setBanner, busy, refreshPorts, refreshStatus, connect, disconnect };
}

export type RtuLine = ReturnType<typeof useRtuLine>;
