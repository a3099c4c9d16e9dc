// What a captured Modbus frame says: its function and, for an exception reply, the
// exception and its meaning. A TCP frame carries the 7-byte MBAP header before the
// PDU; an RTU frame (also RTU framing tunnelled over TCP) the unit address before it
// and the CRC after it.

import { EXCEPTION_NAMES } from './errorSummary';

export const FUNCTION_NAMES: Record<number, string> = {
  1: 'Read Coils',
  2: 'Read Discrete Inputs',
  3: 'Read Holding Registers',
  4: 'Read Input Registers',
  5: 'Write Single Coil',
  6: 'Write Single Register',
  7: 'Read Exception Status',
  8: 'Diagnostics',
  15: 'Write Multiple Coils',
  16: 'Write Multiple Registers',
  17: 'Report Server ID',
  22: 'Mask Write Register',
  23: 'Read/Write Multiple Registers',
  43: 'Encapsulated Interface Transport',
};

export interface FrameInfo {
  /** Where the PDU was found: behind an MBAP header, between address and CRC, or nowhere. */
  framing: 'mbap' | 'rtu' | 'unknown';
  unit: number | null;
  fn: number | null;
  /** "03 Read Holding Registers"; empty when no PDU was found. */
  fnText: string;
  exception: number | null;
  exceptionText: string;
}

/** Bytes of a hex dump "00 01 0A"; null when it is not one. */
export function hexBytes(hex: string): Uint8Array | null {
  const parts = hex.trim().split(/\s+/).filter(Boolean);
  const out = new Uint8Array(parts.length);
  for (let i = 0; i < parts.length; i++) {
    if (!/^[0-9a-fA-F]{2}$/.test(parts[i])) return null;
    out[i] = parseInt(parts[i], 16);
  }
  return out;
}

/** The Modbus RTU CRC-16 of `b` (polynomial 0xA001, start 0xFFFF). */
export function crc16(b: Uint8Array, end = b.length): number {
  let crc = 0xffff;
  for (let i = 0; i < end; i++) {
    crc ^= b[i];
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

function isMbap(b: Uint8Array): boolean {
  // protocol id 0 and a length that covers the rest of the frame exactly
  return b.length >= 8 && b[2] === 0 && b[3] === 0 && ((b[4] << 8) | b[5]) === b.length - 6;
}

function hasRtuCrc(b: Uint8Array): boolean {
  return b.length >= 4 && crc16(b, b.length - 2) === (b[b.length - 2] | (b[b.length - 1] << 8));
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** Function and exception of a captured frame; a TCP link is tried as MBAP first, then as RTU framing. */
export function describeFrame(hex: string, link: string): FrameInfo {
  const none: FrameInfo = { framing: 'unknown', unit: null, fn: null, fnText: '', exception: null, exceptionText: '' };
  const b = hexBytes(hex);
  if (!b) return none;
  let unit: number, pdu: Uint8Array, framing: FrameInfo['framing'];
  if (/^tcp\b/i.test(link) && isMbap(b)) {
    framing = 'mbap';
    unit = b[6];
    pdu = b.subarray(7);
  } else if (hasRtuCrc(b)) {
    framing = 'rtu';
    unit = b[0];
    pdu = b.subarray(1, b.length - 2);
  } else {
    return none;
  }
  if (pdu.length === 0) return { ...none, framing, unit };
  const code = pdu[0];
  const fn = code & 0x7f;
  const name = FUNCTION_NAMES[fn] ?? 'Unknown function';
  const fnText = `${pad2(fn)} ${name}` + (fn === 43 && pdu.length > 1 && pdu[1] === 14 ? ' / Read Device Identification' : '');
  if (code & 0x80) {
    const exception = pdu.length > 1 ? pdu[1] : null;
    const exceptionText = exception === null ? '' : `${exception} ${EXCEPTION_NAMES[exception] ?? 'unknown exception'}`;
    return { framing, unit, fn, fnText, exception, exceptionText };
  }
  return { framing, unit, fn, fnText, exception: null, exceptionText: '' };
}
