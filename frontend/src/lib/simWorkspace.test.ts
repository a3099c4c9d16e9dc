import { describe, expect, it } from 'vitest';
import { exportWorkspace, importWorkspace } from './workspace';
import { DEFAULTS } from './settings';
import type { SimDevice, SimFault, SimGenerator } from './sim';
import { definitionOf, keptRange, runningAs, sanitizeSavedDevices, savedDevice } from './simWorkspace';
import { viewForDevice } from './simPoll';

const device = (over: Partial<SimDevice> = {}): SimDevice => ({
  id: 7, name: 'Boiler sim', transport: 'tcp', framing: 'mbap', listen: '127.0.0.1:5502', units: [{ unit: 3 }, { unit: 4 }], requests: 12, connections: 1, ...over,
});
const fault: SimFault = { id: 2, kind: 'exception', unit: 3, function: null, address: 10, count: 5, probability: 1, every: 0, code: 2, delay_ms: 1000, random_delay: false, taken: 9, fired: 9 };
const generator: SimGenerator = { id: 1, unit: 4, table: 'input', address: 0, wave: 'sine', period_s: 5, minimum: -10, maximum: 10, format: 'f32', word_order: 'little' };

describe('simulated devices in the workspace file', () => {
  it('round-trip with their settings, faults, generators and tables beside the views', () => {
    const saved = savedDevice(device(), [fault], [generator], [{ unit: 3, table: 'holding', address: 2, values: [1, 0, 5] }]);
    const w = { lang: 'en' as const, views: [{ ...DEFAULTS, host: '10.0.0.9' }] };
    const got = importWorkspace(exportWorkspace(w, new Date(0), [saved]));
    expect(got).toEqual({ ok: true, workspace: w, simulated: [saved] });
    // what is sent to start it again: no counters, ids or fault counts
    expect(saved.faults).toEqual([{ kind: 'exception', unit: 3, address: 10, count: 5, probability: 1, every: 0, code: 2, delay_ms: 1000, random_delay: false }]);
    expect(definitionOf(saved)).toEqual({ name: 'Boiler sim', transport: 'tcp', framing: 'mbap', listen: '127.0.0.1:5502', units: [{ unit: 3 }, { unit: 4 }] });
  });

  it('keeps a serial device\'s line settings', () => {
    const saved = savedDevice(device({ transport: 'serial', framing: 'rtu', listen: '', port: '/dev/ttyS1', baudrate: 19200, parity: 'E', stopbits: 1, bytesize: 8 }), [], []);
    expect(sanitizeSavedDevices([saved])).toEqual([saved]);
    expect(definitionOf(saved)).toMatchObject({ transport: 'serial', port: '/dev/ttyS1', baudrate: 19200, parity: 'E' });
  });

  it('drops from a file what makes no sense and keeps the rest of the device', () => {
    const good = { name: 'ok', transport: 'tcp', framing: 'mbap', listen: '127.0.0.1:1', units: [1] };
    const got = sanitizeSavedDevices([
      null,
      { ...good, units: [] },
      { ...good, units: [0] },
      { ...good, name: 5 },
      {
        ...good,
        faults: [{ kind: 'melt' }, { kind: 'delay', delay_ms: 'x', unit: 999 }],
        generators: [{ wave: 'sine', table: 'holding', unit: 1 }, { wave: 'sine', table: 'holding', unit: 1, address: 3, format: 'f16' }],
        tables: [{ unit: 1, table: 'coils', address: 0, values: [2] }, { unit: 1, table: 'holding', address: 65535, values: [1, 2] }, { unit: 1, table: 'holding', address: 0, values: new Array(101).fill(1) }],
        line: { port: 3, evil: 'rm' },
      },
    ]);
    expect(got).toEqual([{ ...good, line: { port: 3 }, faults: [{ kind: 'delay' }], generators: [{ wave: 'sine', table: 'holding', unit: 1, address: 3 }], tables: [] }]);
    expect(sanitizeSavedDevices({ devices: [] })).toEqual([]);
    expect(sanitizeSavedDevices(new Array(100).fill(good))).toHaveLength(64);
  });

  it('keeps the part of a range between its first and last value that is not zero', () => {
    expect(keptRange(1, 'holding', 10, [0, 0, 4, 0, 9, 0])).toEqual({ unit: 1, table: 'holding', address: 12, values: [4, 0, 9] });
    expect(keptRange(1, 'coils', 0, [false, true])).toEqual({ unit: 1, table: 'coils', address: 1, values: [1] });
    expect(keptRange(1, 'input', 0, [0, 0])).toBeNull();
  });

  it('finds a saved device running by its transport and address', () => {
    const saved = savedDevice(device(), [], []);
    expect(runningAs(saved, [device({ id: 9, name: 'renamed' })])?.id).toBe(9);
    expect(runningAs(saved, [device({ transport: 'udp' }), device({ listen: '127.0.0.1:5503' })])).toBeUndefined();
  });
});

describe('a view on a simulated device', () => {
  it.each([
    { d: device(), host: '127.0.0.1', port: '5502', unit: '3', framing: 'mbap' },
    { d: device({ listen: '0.0.0.0:1502', framing: 'rtu' }), host: '127.0.0.1', port: '1502', unit: '3', framing: 'rtu' },
    { d: device({ listen: '[::1]:502' }), host: '::1', port: '502', unit: '3', framing: 'mbap' },
  ])('reads $d.listen', ({ d, host, port, unit, framing }) => {
    expect(viewForDevice(d, 4)).toMatchObject({ id: 4, name: 'Boiler sim', host, tcpPort: port, unit, framing, fn: 'holding', job: 0 });
  });

  it('reads over UDP with ASCII framing', () => {
    expect(viewForDevice(device({ transport: 'udp', framing: 'ascii' }), 2)).toMatchObject({ link: 'udp', framing: 'ascii' });
  });

  it.each([device({ transport: 'serial', listen: '' }), device({ framing: 'bogus' }), device({ listen: 'nonsense' })])(
    'has none for $transport $framing $listen',
    (d) => expect(viewForDevice(d, 1)).toBeNull(),
  );
});
