// A small Modbus device for tests: one register/bit image answered over Modbus TCP
// (loopback, ephemeral port) or over Modbus RTU on a serial pty.
//
// Reads that touch an address listed in `failAt` answer exception code 2 (illegal
// data address), as do reads past the end of the image.

import net from 'node:net';
import fs from 'node:fs';
import tty from 'node:tty';

export const ILLEGAL_FUNCTION = 1;
export const ILLEGAL_DATA_ADDRESS = 2;

export class ModbusImage {
  /**
   * @param {{ size?: number, holding?: Record<number, number>, input?: Record<number, number>,
   *           coils?: Record<number, boolean>, discrete?: Record<number, boolean>, failAt?: number[] }} init
   */
  constructor(init = {}) {
    const size = init.size ?? 200;
    this.size = size;
    this.holding = new Uint16Array(size);
    this.input = new Uint16Array(size);
    this.coils = new Uint8Array(size);
    this.discrete = new Uint8Array(size);
    for (const [a, v] of Object.entries(init.holding ?? {})) this.holding[+a] = v;
    for (const [a, v] of Object.entries(init.input ?? {})) this.input[+a] = v;
    for (const [a, v] of Object.entries(init.coils ?? {})) this.coils[+a] = v ? 1 : 0;
    for (const [a, v] of Object.entries(init.discrete ?? {})) this.discrete[+a] = v ? 1 : 0;
    this.failAt = new Set(init.failAt ?? []);
    /** Identification objects (function 43/14) by object id. */
    this.identity = init.identity ?? { 0: 'Korvane Test Works', 1: 'FAKE-1', 2: '1.0' };
    /** @type {{ fc: number, address: number, countOrValue: number }[]} */
    this.requests = [];
  }

  /** Answers one request PDU with a reply PDU. */
  handle(pdu) {
    const fc = pdu[0];
    const ex = (code) => Buffer.from([fc | 0x80, code]);
    if (fc === 43 && pdu.length >= 4 && pdu[1] === 14) return this.identify(pdu[2], pdu[3]);
    if (pdu.length < 5) return ex(ILLEGAL_FUNCTION);
    const address = pdu.readUInt16BE(1);
    const n = pdu.readUInt16BE(3);
    this.requests.push({ fc, address, countOrValue: n });
    const touchesFail = (count) => {
      for (let a = address; a < address + count; a++) if (this.failAt.has(a)) return true;
      return address + count > this.size;
    };
    switch (fc) {
      case 1:
      case 2: {
        if (n < 1 || n > 2000) return ex(3);
        if (touchesFail(n)) return ex(ILLEGAL_DATA_ADDRESS);
        const src = fc === 1 ? this.coils : this.discrete;
        const bytes = Math.ceil(n / 8);
        const out = Buffer.alloc(2 + bytes);
        out[0] = fc;
        out[1] = bytes;
        for (let i = 0; i < n; i++) if (src[address + i]) out[2 + (i >> 3)] |= 1 << (i & 7);
        return out;
      }
      case 3:
      case 4: {
        if (n < 1 || n > 125) return ex(3);
        if (touchesFail(n)) return ex(ILLEGAL_DATA_ADDRESS);
        const src = fc === 3 ? this.holding : this.input;
        const out = Buffer.alloc(2 + 2 * n);
        out[0] = fc;
        out[1] = 2 * n;
        for (let i = 0; i < n; i++) out.writeUInt16BE(src[address + i], 2 + 2 * i);
        return out;
      }
      case 5: {
        if (n !== 0xff00 && n !== 0) return ex(3);
        if (touchesFail(1)) return ex(ILLEGAL_DATA_ADDRESS);
        this.coils[address] = n ? 1 : 0;
        return Buffer.from(pdu.subarray(0, 5));
      }
      case 6: {
        if (touchesFail(1)) return ex(ILLEGAL_DATA_ADDRESS);
        this.holding[address] = n;
        return Buffer.from(pdu.subarray(0, 5));
      }
      case 15: {
        if (n < 1 || n > 1968 || pdu.length < 6 + Math.ceil(n / 8)) return ex(3);
        if (touchesFail(n)) return ex(ILLEGAL_DATA_ADDRESS);
        for (let i = 0; i < n; i++) this.coils[address + i] = (pdu[6 + (i >> 3)] >> (i & 7)) & 1;
        return Buffer.from(pdu.subarray(0, 5));
      }
      case 16: {
        if (n < 1 || n > 123 || pdu.length < 6 + 2 * n) return ex(3);
        if (touchesFail(n)) return ex(ILLEGAL_DATA_ADDRESS);
        for (let i = 0; i < n; i++) this.holding[address + i] = pdu.readUInt16BE(6 + 2 * i);
        return Buffer.from(pdu.subarray(0, 5));
      }
      default:
        return ex(ILLEGAL_FUNCTION);
    }
  }
  /** Read Device Identification: every object of the category from `first` on, in one reply. */
  identify(readCode, first) {
    const ids = Object.keys(this.identity).map(Number).filter((id) => (readCode === 1 ? id <= 2 : readCode === 2 ? id <= 0x7f : true) && id >= first);
    const parts = [Buffer.from([43, 14, readCode, readCode === 1 ? 0x01 : readCode === 2 ? 0x02 : 0x03, 0, 0, ids.length])];
    for (const id of ids) {
      const v = Buffer.from(this.identity[id], 'latin1');
      parts.push(Buffer.from([id, v.length]), v);
    }
    return Buffer.concat(parts);
  }
}

/**
 * Serves the image over Modbus TCP on 127.0.0.1 at an ephemeral port. With `units`,
 * only those unit ids answer; requests to others go unanswered, as behind a gateway.
 */
export async function startTcpDevice(image, { units } = {}) {
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    let buf = Buffer.alloc(0);
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 7) {
        const len = buf.readUInt16BE(4);
        if (buf.length < 6 + len) break;
        const frame = buf.subarray(0, 6 + len);
        buf = buf.subarray(6 + len);
        if (units && !units.includes(frame[6])) continue;
        const reply = image.handle(frame.subarray(7));
        const head = Buffer.alloc(7);
        frame.copy(head, 0, 0, 4); // transaction and protocol id as asked
        head.writeUInt16BE(reply.length + 1, 4);
        head[6] = frame[6];
        sock.write(Buffer.concat([head, reply]));
      }
    });
  });
  await new Promise((res, rej) => {
    server.once('error', rej);
    server.listen(0, '127.0.0.1', res);
  });
  const port = /** @type {net.AddressInfo} */ (server.address()).port;
  return {
    port,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((res) => server.close(() => res(undefined)));
    },
  };
}

export function crc16(buf) {
  let crc = 0xffff;
  for (const b of buf) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

/**
 * Serves the image as an RTU slave with the given unit id on a serial pty. Every
 * request of the five function codes is 8 bytes: unit, function, 4 data bytes, CRC.
 */
export function startRtuDevice(image, ptyPath, unit = 1) {
  const fd = fs.openSync(ptyPath, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
  const stream = new tty.ReadStream(fd);
  stream.setRawMode(true);
  let buf = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    while (buf.length >= 8) {
      const frame = buf.subarray(0, 8);
      if (crc16(frame.subarray(0, 6)) !== frame.readUInt16LE(6)) {
        buf = buf.subarray(1); // out of step: look for the next frame start
        continue;
      }
      buf = buf.subarray(8);
      if (frame[0] !== unit) continue;
      const reply = image.handle(frame.subarray(1, 6));
      const body = Buffer.concat([Buffer.from([unit]), reply]);
      const crc = Buffer.alloc(2);
      crc.writeUInt16LE(crc16(body));
      fs.writeSync(fd, Buffer.concat([body, crc]));
    }
  });
  stream.on('error', () => {});
  return {
    stop() {
      stream.destroy();
    },
  };
}
