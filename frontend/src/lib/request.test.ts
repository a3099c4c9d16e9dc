import { describe, expect, it } from 'vitest';
import { buildRequest, clientTimeoutMs, fieldErrorsOf } from './request';
import { DEFAULTS, type Settings } from './settings';

const settings = (over: Partial<Settings> = {}): Settings => ({ ...DEFAULTS, ...over });

describe('request bodies', () => {
  it('builds a TCP read with both time limits, raw (no byte settings: the client decodes)', () => {
    const b = buildRequest('read', settings({ host: ' 10.0.0.5 ', tcpPort: '502', unit: '3', address: '100', count: '4', connectTimeout: '1,5' }));
    expect(b).toEqual({
      ok: true,
      body: { host: '10.0.0.5', port: 502, unit: 3, address: 100, count: 4, connect_timeout: 1.5, response_timeout: 1.5, keep_alive: true, framing: 'mbap' },
    });
  });

  it('asks for RTU framing over TCP when the view says so; a device record carries no address', () => {
    const b = buildRequest('device', settings({ framing: 'rtu', unit: '9' }));
    expect(b).toEqual({ ok: true, body: { host: '127.0.0.1', port: 5020, unit: 9, connect_timeout: 3, response_timeout: 3, keep_alive: true, framing: 'rtu' } });
  });

  it('sends ASCII frames in UDP datagrams when the view says so', () => {
    const b = buildRequest('read', settings({ framing: 'ascii', link: 'udp', address: '1', count: '2' }));
    expect(b.ok && b.body).toMatchObject({ framing: 'ascii', transport: 'udp', address: 1, count: 2 });
  });

  it('builds an RTU write on the view\'s own line with the line time-out and no host', () => {
    const b = buildRequest('write', settings({ transport: 'rtu', serialPort: ' /dev/ttyS1', unit: '7', writeAddress: '30', writeValue: '0x0102', lineTimeout: '2' }));
    expect(b).toEqual({ ok: true, body: { port: '/dev/ttyS1', unit: 7, address: 30, value: 0x0102, timeout: 2 } });
  });

  it('builds a connect from the serial settings, keeping other views\' lines open and reopening after a time-out', () => {
    const b = buildRequest('connect', settings({ transport: 'rtu', serialPort: '/dev/ttyUSB0 ', baudrate: '19200', parity: 'E', stopbits: '2', bytesize: '7', lineTimeout: '0.5' }));
    expect(b).toEqual({ ok: true, body: { port: '/dev/ttyUSB0', baudrate: 19200, parity: 'E', stopbits: 2, bytesize: 7, timeout: 0.5, keep_others: true, reopen: true } });
  });

  it('names every unreadable field, and nothing is sent', () => {
    expect(buildRequest('read', settings({ address: 'ten', count: '', connectTimeout: 'x' }))).toEqual({
      ok: false,
      problems: { address: 'v_integer', count: 'v_integer', connectTimeout: 'v_decimal' },
    });
    expect(buildRequest('write', settings({ writeValue: '70000' }))).toEqual({ ok: false, problems: { writeValue: 'v_out_of_range' } });
  });

  it('reads the write value in the format its register is shown in', () => {
    const row = (format: 'f32' | 's16') => ({ '5': { format, order: 'ABCD' as const, length: 1, name: '', unit: '' } });
    const s16 = buildRequest('write', settings({ writeAddress: '5', writeValue: '-2', rows: row('s16') }));
    expect(s16.ok && s16.body.value).toBe(0xfffe);
    expect(buildRequest('write', settings({ writeAddress: '5', writeValue: '40000', rows: row('s16') }))).toEqual({ ok: false, problems: { writeValue: 'v_int16' } });
    // a value over two registers goes as their list (function 16)
    const f32 = buildRequest('write', settings({ writeAddress: '5', writeValue: '1.5', rows: row('f32') }));
    expect(f32.ok && [f32.body.values, f32.body.value]).toEqual([[0x3fc0, 0], undefined]);
    expect(buildRequest('write', settings({ writeAddress: '5', writeValue: 'x', rows: row('f32') }))).toEqual({ ok: false, problems: { writeValue: 'v_float' } });
  });

  it('builds register and coil lists, naming the list field when one cannot be read', () => {
    const regs = buildRequest('write_list', settings({ transport: 'rtu', writeAddress: '10', writeList: '1 0x10 -1', lineTimeout: '1' }));
    expect(regs).toEqual({ ok: true, body: { port: '', unit: 1, address: 10, values: [1, 16, 0xffff], timeout: 1 } });
    const coils = buildRequest('write_coils', settings({ transport: 'rtu', writeAddress: '3', writeBits: '101', lineTimeout: '1' }));
    expect(coils).toEqual({ ok: true, body: { port: '', unit: 1, address: 3, values: [true, false, true], timeout: 1 } });
    expect(buildRequest('write_coils', settings({ writeBits: '1 2' }))).toEqual({ ok: false, problems: { writeBits: 'v_coils' } });
    expect(buildRequest('write_list', settings({ writeList: '' }))).toEqual({ ok: false, problems: { writeList: 'v_empty' } });
    expect(fieldErrorsOf('values: at most 123 items', 'write_list', 'tcp')).toEqual({ writeList: 'values: at most 123 items' });
    expect(fieldErrorsOf('values: must be 1..1968 items; address: too big', 'write_coils', 'tcp')).toEqual({ writeBits: 'values: must be 1..1968 items', writeAddress: 'address: too big' });
  });
});

describe('field errors of a rejected body', () => {
  it('puts each member under its field for the form that sent it', () => {
    const detail = 'count: must be at most 125; unit: must be at least 1; address: must be at least 0';
    expect(fieldErrorsOf(detail, 'read', 'tcp')).toEqual({
      count: 'count: must be at most 125',
      unit: 'unit: must be at least 1',
      address: 'address: must be at least 0',
    });
    expect(fieldErrorsOf('address: must be at least 0', 'write', 'tcp')).toEqual({ writeAddress: 'address: must be at least 0' });
  });

  it('tells the TCP port from the serial port and joins the two time limits', () => {
    expect(fieldErrorsOf('port: must be at most 65535', 'read', 'tcp')).toEqual({ tcpPort: 'port: must be at most 65535' });
    expect(fieldErrorsOf('port: must not be empty', 'connect', 'rtu')).toEqual({ serialPort: 'port: must not be empty' });
    expect(fieldErrorsOf('connect_timeout: must be at least 0.5; response_timeout: must be at least 0.5', 'read', 'tcp')).toEqual({
      connectTimeout: 'connect_timeout: must be at least 0.5; response_timeout: must be at least 0.5',
    });
  });

  it('leaves members without a field, and text without a member, to the banner', () => {
    expect(fieldErrorsOf('body: invalid JSON; something odd', 'read', 'tcp')).toEqual({});
  });
});

describe('client-side time-out', () => {
  it('covers two attempts of connection and reply plus slack, within bounds', () => {
    expect(clientTimeoutMs(settings({ connectTimeout: '3' }))).toBe(17_000);
    expect(clientTimeoutMs(settings({ transport: 'rtu', lineTimeout: '1' }))).toBe(9_000);
    // an unreadable or tiny limit still leaves room for an answer; a huge one is capped
    expect(clientTimeoutMs(settings({ connectTimeout: 'abc' }))).toBe(17_000);
    expect(clientTimeoutMs(settings({ connectTimeout: '0.1' }))).toBe(7_000);
    expect(clientTimeoutMs(settings({ connectTimeout: '500' }))).toBe(130_000);
  });
});
