import { describe, expect, it } from 'vitest';
import type { RowFormat } from './decode';
import { encodeRowEdit } from './simEdit';

const row = (format: RowFormat['format'], order: RowFormat['order'] = 'ABCD', extra: Partial<RowFormat> = {}): RowFormat => ({ format, order, length: 1, ...extra });

describe('a typed row edit as the registers it writes', () => {
  it.each([
    { text: '1.5', f: row('f32'), registers: [0x3fc0, 0x0000], preview: '0x3FC0 0000' },
    { text: '1.5', f: row('f32', 'CDAB'), registers: [0x0000, 0x3fc0], preview: '0x0000 3FC0' },
    { text: '1.5', f: row('f32', 'BADC'), registers: [0xc03f, 0x0000], preview: '0xC03F 0000' },
    { text: '-1', f: row('s16'), registers: [0xffff], preview: '0xFFFF' },
    { text: '65535', f: undefined, registers: [0xffff], preview: '0xFFFF' },
    { text: '70000', f: row('u32', 'DCBA'), registers: [0x7011, 0x0100], preview: '0x7011 0100' },
    { text: '-2', f: row('i64'), registers: [0xffff, 0xffff, 0xffff, 0xfffe], preview: '0xFFFF FFFF FFFF FFFE' },
    { text: '12.5', f: row('u16', 'ABCD', { scale: 0.1 }), registers: [125], preview: '0x007D' },
    { text: 'AB', f: row('ascii', 'ABCD', { length: 2 }), registers: [0x4142, 0], preview: '0x4142 0000' },
  ])('$text as $f.format $f.order', ({ text, f, registers, preview }) => {
    expect(encodeRowEdit(text, f)).toEqual({ ok: true, registers, preview });
  });

  it.each([
    { text: '', f: row('f32'), reason: 'v_empty' },
    { text: 'abc', f: row('f32'), reason: 'v_float' },
    { text: '1e39', f: row('f32'), reason: 'v_float_range' },
    { text: '-1', f: undefined, reason: 'v_uint16' },
    { text: '40000', f: row('s16'), reason: 'v_int16' },
    { text: '4294967296', f: row('u32'), reason: 'v_uint32' },
  ])('refuses $text as $f.format', ({ text, f, reason }) => {
    expect(encodeRowEdit(text, f)).toEqual({ ok: false, reason });
  });
});
