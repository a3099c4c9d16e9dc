// Turning the form's settings into request bodies, a rejected body's field errors
// back into form fields, and how long the client waits for an answer.

import type { Key } from './i18n';
import { encodeSingle, encodeWords, parseBitList, parseWordList } from './encode';
import { widthOf } from './decode';
import { parseDecimal, parseFieldErrors, parseInteger } from './parse';
import type { Settings } from './settings';

/** Which form a request comes from; the same API member can belong to different fields. */
export type FormContext = 'read' | 'write' | 'write_list' | 'write_coils' | 'connect' | 'device';

/** Messages by form field. */
export type FieldErrors = Partial<Record<keyof Settings, string>>;

export type Built =
  | { ok: true; body: Record<string, unknown> }
  /** Fields that could not be read, with the text key that says why. */
  | { ok: false; problems: Partial<Record<keyof Settings, Key>> };

/** The request body for `context` from the settings, or the fields that stop it being sent. */
export function buildRequest(context: FormContext, s: Settings): Built {
  const problems: Partial<Record<keyof Settings, Key>> = {};
  const int = (key: keyof Settings): number => {
    const p = parseInteger(String(s[key]));
    if (!p.ok) problems[key] = 'v_integer';
    return p.ok ? p.value : 0;
  };
  const dec = (key: keyof Settings): number => {
    const p = parseDecimal(String(s[key]));
    if (!p.ok) problems[key] = 'v_decimal';
    return p.ok ? p.value : 0;
  };
  let body: Record<string, unknown>;
  if (context === 'connect') {
    body = {
      port: s.serialPort.trim(),
      baudrate: int('baudrate'),
      parity: s.parity,
      stopbits: int('stopbits'),
      bytesize: int('bytesize'),
      timeout: dec('lineTimeout'),
      // each view keeps its own line open beside the others'; a line closed by a time-out
      // is opened again by the next request, so a job resumes when its device answers again
      keep_others: true,
      reopen: true,
    };
  } else {
    const device: Record<string, unknown> =
      s.transport === 'tcp' ? { host: s.host.trim(), port: int('tcpPort'), unit: int('unit') } : { port: s.serialPort.trim(), unit: int('unit') };
    if (context === 'device') {
      body = { ...device };
    } else if (context === 'read') {
      body = { ...device, address: int('address'), count: int('count') };
    } else if (context === 'write_list') {
      const v = parseWordList(s.writeList);
      if (!v.ok) problems.writeList = `v_${v.reason}`;
      body = { ...device, address: int('writeAddress'), values: v.ok ? v.values : [] };
    } else if (context === 'write_coils') {
      const v = parseBitList(s.writeBits);
      if (!v.ok) problems.writeBits = v.reason === 'bits' ? 'v_coils' : `v_${v.reason}`;
      body = { ...device, address: int('writeAddress'), values: v.ok ? v.values : [] };
    } else {
      // the value is typed in the format its register is shown in; a value spanning
      // several registers (or text) goes as their list, with function 16
      const address = int('writeAddress');
      const row = s.rows[address];
      if (row && (widthOf(row) > 1 || row.format === 'ascii')) {
        const v = encodeWords(s.writeValue, row);
        if (!v.ok) problems.writeValue = `v_${v.reason}`;
        body = { ...device, address, values: v.ok ? v.registers : [] };
      } else {
        const v = encodeSingle(s.writeValue, row);
        if (!v.ok) problems.writeValue = `v_${v.reason}`;
        body = { ...device, address, value: v.ok ? v.value : 0 };
      }
    }
    if (s.transport === 'tcp') {
      const ct = dec('connectTimeout');
      // response_timeout is checked by the server but changes nothing; send the same limit
      body.connect_timeout = ct;
      body.response_timeout = ct;
      // one held connection per device: polls every 100 ms need no new connection each
      body.keep_alive = true;
      body.framing = s.framing;
      if (s.link === 'udp') body.transport = 'udp';
    } else {
      body.timeout = dec('lineTimeout');
    }
  }
  return Object.keys(problems).length > 0 ? { ok: false, problems } : { ok: true, body };
}

/** Which form field an API member of a failed request belongs to. */
export function fieldOf(member: string, context: FormContext, transport: Settings['transport']): keyof Settings | null {
  switch (member) {
    case 'host':
      return 'host';
    case 'port':
      return transport === 'tcp' && context !== 'connect' ? 'tcpPort' : 'serialPort';
    case 'unit':
      return 'unit';
    case 'address':
      return context === 'read' ? 'address' : 'writeAddress';
    case 'count':
      return 'count';
    case 'value':
      return 'writeValue';
    case 'values':
      return context === 'write_list' ? 'writeList' : context === 'write_coils' ? 'writeBits' : 'writeValue';
    case 'connect_timeout':
    case 'response_timeout':
      return 'connectTimeout';
    case 'timeout':
      return 'lineTimeout';
    case 'baudrate':
    case 'parity':
    case 'stopbits':
    case 'bytesize':
      return member;
    default:
      return null;
  }
}

/**
 * Spreads the detail of a rejected body ("count: must be at most 125; unit: ...")
 * over the form fields; members the form has no field for are left to the banner.
 */
export function fieldErrorsOf(detail: string, context: FormContext, transport: Settings['transport']): FieldErrors {
  const marked: FieldErrors = {};
  for (const [member, reason] of parseFieldErrors(detail)) {
    const f = member ? fieldOf(member, context, transport) : null;
    if (f) marked[f] = marked[f] ? `${marked[f]}; ${member}: ${reason}` : `${member}: ${reason}`;
  }
  return marked;
}

/** Seconds of a time-out field as typed, or `fallback` when unreadable. */
function seconds(text: string, fallback: number): number {
  const p = parseDecimal(text);
  return p.ok ? p.value : fallback;
}

/** The device's own time limit in seconds, as the server will apply it. */
export function deviceLimitS(s: Settings): number {
  return Math.max(s.transport === 'tcp' ? seconds(s.connectTimeout, 3) : seconds(s.lineTimeout, 3), 0.5);
}

/**
 * How long the client waits for an answer: the server makes two attempts, each
 * waiting up to the limit for the connection and again for the reply, plus slack;
 * never more than the server's longest possible wait.
 */
export function clientTimeoutMs(s: Settings): number {
  return Math.min(deviceLimitS(s) * 4 + 5, 130) * 1000;
}
