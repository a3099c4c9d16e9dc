import { describe, expect, it } from 'vitest';
import { judge, lineState, readRoute, writeRoute } from './api';

describe('judging answers', () => {
  it('takes the error payload as sent', () => {
    const o = judge(502, { ok: false, error: { code: 'MODBUS_ERROR', detail: 'Ошибка чтения регистра: неверный адрес' } }, 5);
    expect(o).toEqual({ ok: false, status: 502, ms: 5, error: { status: 502, code: 'MODBUS_ERROR', detail: 'Ошибка чтения регистра: неверный адрес' } });
  });
  it('treats "ok": false under status 200 as a failure (port list)', () => {
    const o = judge(200, { ok: false, error: { code: 'PORTS_ERROR', detail: 'boom' } }, 1);
    expect(o.ok).toBe(false);
    if (!o.ok) expect(o.error.code).toBe('PORTS_ERROR');
  });
  it('accepts the health answer, which has no "ok"', () => {
    expect(judge(200, { status: 'ok', version: '0.2.0' }, 1).ok).toBe(true);
  });
  it('reports a body that is not the error payload as a bad answer with its text', () => {
    const o = judge(500, 'Internal Server Error', 1);
    expect(o.ok).toBe(false);
    if (!o.ok) expect(o.error).toEqual({ status: 500, code: 'BAD_ANSWER', detail: 'Internal Server Error' });
  });
});

describe('routes and line state', () => {
  it('names TCP and RTU routes', () => {
    expect(readRoute('tcp', 'holding')).toBe('/api/read_holding');
    expect(readRoute('tcp', 'discrete')).toBe('/api/read_discrete');
    expect(readRoute('rtu', 'coils')).toBe('/api/rtu/read_coils');
    expect(readRoute('rtu', 'input')).toBe('/api/rtu/read_input');
    expect(writeRoute('tcp')).toBe('/api/write_holding_single');
    expect(writeRoute('rtu')).toBe('/api/rtu/write_holding_single');
  });
  it('tells a lost line from a never-opened one', () => {
    expect(lineState({ connected: false, params: {} })).toBe('disconnected');
    expect(lineState({ connected: true, params: { port: '/dev/ttyUSB0' } })).toBe('connected');
    expect(lineState({ connected: false, params: { port: '/dev/ttyUSB0', baudrate: 9600 } })).toBe('lost');
  });
});
