import { describe, expect, it } from 'vitest';
import { exceptionNumber, summarize } from './errorSummary';

describe('failure summaries', () => {
  it('finds the exception number in the TCP and the RTU wording', () => {
    expect(exceptionNumber('Ошибка чтения регистра: неверный адрес')).toBe(2);
    expect(exceptionNumber('Ошибка записи регистра: неверное значение')).toBe(3);
    expect(exceptionNumber('Ошибка чтения COILS: код 4')).toBe(4);
    expect(exceptionNumber('Неожиданная ошибка при чтении holding регистров: Ошибка чтения holding регистров: exception reply to function 3 (read holding registers): code 2, illegal data address')).toBe(2);
    expect(exceptionNumber('Нет ответа от устройства')).toBeNull();
  });

  it('summarizes from the status, the code and the exception number', () => {
    const cases: [number, string, string, string, Record<string, unknown> | undefined][] = [
      [502, 'MODBUS_ERROR', 'Ошибка чтения регистра: неверный адрес', 'sum_exception', { n: 2, name: 'illegal data address' }],
      [502, 'MODBUS_ERROR', 'Ошибка чтения регистра: код 11', 'sum_exception', { n: 11, name: 'gateway target device failed to respond' }],
      [502, 'MODBUS_ERROR', 'Неожиданный ответ от устройства: x', 'sum_modbus', undefined],
      [504, 'TIMEOUT_ERROR', 'Таймаут подключения к 127.0.0.1:5020', 'sum_timeout', undefined],
      [503, 'CONNECTION_ERROR', 'Нет подключения к Modbus RTU устройству', 'sum_connection', undefined],
      [422, 'VALIDATION_ERROR', 'count: must be at most 125', 'sum_validation', undefined],
      [0, 'CLIENT_TIMEOUT', 'no answer within 17 s', 'sum_client_timeout', undefined],
      [500, 'UNKNOWN_ERROR', 'x', 'sum_server', undefined],
      [404, 'NOT_FOUND', 'x', 'sum_not_found', undefined],
    ];
    for (const [status, code, detail, key, vars] of cases) expect(summarize({ status, code, detail }), code + detail).toEqual(vars ? { key, vars } : { key });
  });
});
