import { describe, expect, it } from 'vitest';
import { deviceRecordOf, FALLBACK_RECORD } from './sim';

const doc = (properties: unknown) => ({ components: { schemas: { SimDeviceReq: { type: 'object', properties } } } });

describe("the server's simulated device record", () => {
  it('offers the transports and framings it lists, serial with its line members', () => {
    const r = deviceRecordOf(
      doc({ transport: { type: 'string', enum: ['tcp', 'udp', 'serial'] }, framing: { enum: ['mbap', 'rtu', 'ascii'] }, port: { type: 'string' }, baudrate: { type: 'integer' } }),
    );
    expect(r.transports).toEqual(['tcp', 'udp', 'serial']);
    expect(r.framings).toEqual(['mbap', 'rtu', 'ascii']);
    expect([...r.members]).toEqual(['transport', 'framing', 'port', 'baudrate']);
  });

  it.each([{ what: 'no record', d: {} }, { what: 'no document', d: null }, { what: 'a broken record', d: doc([1, 2]) }])('falls back to TCP and UDP for $what', ({ d }) => {
    expect(deviceRecordOf(d)).toBe(FALLBACK_RECORD);
  });

  it('keeps the fallback texts where the record lists none that are texts', () => {
    expect(deviceRecordOf(doc({ transport: { enum: [1] }, framing: {} }))).toMatchObject({ transports: FALLBACK_RECORD.transports, framings: FALLBACK_RECORD.framings });
  });
});
