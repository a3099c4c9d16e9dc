// A short summary of a failure, in the reader's language, built from what does not
// depend on the server's (Russian) wording: the status, the code and the Modbus
// exception number found in the detail.

import { CLIENT_TIMEOUT, NETWORK_ERROR, type ApiError } from './api';
import type { Key } from './i18n';

/** The Modbus exception number a device answered with, when the detail names one. */
export function exceptionNumber(detail: string): number | null {
  const n = /(?:\bcode|код) (\d{1,3})\b/i.exec(detail);
  if (n) return Number(n[1]);
  if (/неверный адрес|illegal data address/i.test(detail)) return 2;
  if (/неверное значение|illegal data value/i.test(detail)) return 3;
  if (/illegal function/i.test(detail)) return 1;
  return null;
}

export const EXCEPTION_NAMES: Record<number, string> = {
  1: 'illegal function',
  2: 'illegal data address',
  3: 'illegal data value',
  4: 'server device failure',
  5: 'acknowledge',
  6: 'server device busy',
  8: 'memory parity error',
  10: 'gateway path unavailable',
  11: 'gateway target device failed to respond',
};

export interface Summary {
  key: Key;
  vars?: Record<string, string | number>;
}

export function summarize(e: ApiError): Summary {
  if (e.code === CLIENT_TIMEOUT) return { key: 'sum_client_timeout' };
  if (e.code === NETWORK_ERROR) return { key: 'sum_network' };
  switch (e.code) {
    case 'VALIDATION_ERROR':
      return { key: 'sum_validation' };
    case 'CONNECTION_ERROR':
      return { key: 'sum_connection' };
    case 'TIMEOUT_ERROR':
      return { key: 'sum_timeout' };
    case 'PORTS_ERROR':
      return { key: 'sum_ports' };
    case 'MODBUS_ERROR': {
      const n = exceptionNumber(e.detail);
      return n === null ? { key: 'sum_modbus' } : { key: 'sum_exception', vars: { n, name: EXCEPTION_NAMES[n] ?? 'unknown' } };
    }
  }
  if (e.status === 404) return { key: 'sum_not_found' };
  if (e.status >= 500) return { key: 'sum_server' };
  return { key: 'sum_failed' };
}
