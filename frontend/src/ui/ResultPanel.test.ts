import { describe, expect, it } from 'vitest';
import { translator } from '../lib/i18n';
import type { RowLayout } from '../lib/settings';
import { resultCsv, type ReadResult } from './ResultPanel';

const t = translator('ru');

function read(fn: ReadResult['fn'], address: number, values: ReadResult['values']): ReadResult {
  return { fn, transport: 'tcp', address, values, at: new Date(0), ms: 12 };
}

const row = (r: Partial<RowLayout>): RowLayout => ({ format: 'u16', order: 'ABCD', length: 1, name: '', unit: '', ...r });

describe('table export', () => {
  it('writes registers as the table shows them: raw, format, value, labels and factor', () => {
    // 9997..10001 cross the step from five- to six-digit register numbers
    const rows = {
      9997: row({ format: 'f32', scale: 0.1, name: 'Температура, вход', unit: '°C' }),
      10000: row({ format: 'hex', name: 'Состояние "A"' }),
      10001: row({ format: 'f64', order: 'DCBA', scale: 2 }),
    };
    const csv = resultCsv(read('holding', 9997, [0x41c8, 0x0000, 0xffff, 0x00ab, 0x1234]), rows, t);
    expect(csv).toBe(
      [
        'Адрес,Номер,Сырое,Формат,Значение,Ед.,Имя,Множитель',
        // 25.0 as float32 times 0.1
        '9997,49998,0x41C8,float32 ABCD,2.5,°C,"Температура, вход",0.1',
        '9998,49999,0x0000,↳ 9997,,,,',
        '9999,410000,0xFFFF,uint16,65535,,,1',
        '10000,410001,0x00AB,hex,0x00AB,,"Состояние ""A""",',
        // a float64 needs four registers; the read ends after one: no value
        '10001,410002,0x1234,float64 HGFEDCBA,,,,2',
        '',
      ].join('\r\n'),
    );
  });

  it('numbers input registers from 30001', () => {
    expect(resultCsv(read('input', 0, [7]), {}, t)).toBe('Адрес,Номер,Сырое,Формат,Значение,Ед.,Имя,Множитель\r\n0,30001,0x0007,uint16,7,,,1\r\n');
  });

  it('writes bits as 1 and 0 with the table’s own register numbers', () => {
    const cases: [ReadResult['fn'], string[]][] = [
      ['coils', ['9998,09999,1', '9999,010000,0', '10000,010001,1']],
      ['discrete', ['9998,19999,1', '9999,110000,0', '10000,110001,1']],
    ];
    for (const [fn, lines] of cases) {
      // the row layouts are register formats and leave bits alone
      const csv = resultCsv(read(fn, 9998, [true, false, true]), { 9998: row({ format: 'hex', name: 'x' }) }, t);
      expect(csv, fn).toBe(['Адрес,Номер,Значение', ...lines, ''].join('\r\n'));
    }
  });
});
