import { describe, expect, it } from 'vitest';
import { jobDefinition, jobName, sameReading, viewFunction } from './pollJob';
import type { PollJob } from './polls';
import { DEFAULTS, type RowLayout, type Settings } from './settings';

const settings = (over: Partial<Settings> = {}): Settings => ({ ...DEFAULTS, ...over });
const row = (over: Partial<RowLayout>): RowLayout => ({ format: 'u16', order: 'ABCD', length: 1, name: '', unit: '', ...over });

describe('a view as a poll job', () => {
  it('asks for a TCP job with the view\'s device, range, interval and a history', () => {
    const d = jobDefinition(settings({ name: 'Boiler', host: ' 10.0.0.5 ', tcpPort: '502', unit: '3', framing: 'rtu', connectTimeout: '1,5', fn: 'input', address: '100', count: '4', interval: '250' }), 'View 1');
    expect(d).toEqual({
      ok: true,
      definition: {
        name: 'Boiler',
        function: 'read_input',
        address: 100,
        count: 4,
        interval_ms: 250,
        rows: [],
        record: true,
        host: '10.0.0.5',
        port: 502,
        unit: 3,
        framing: 'rtu',
        transport: 'tcp',
        connect_timeout: 1.5,
        response_timeout: 1.5,
        keep_alive: true,
      },
    });
  });

  it('asks for a UDP job when the view reads over UDP', () => {
    const d = jobDefinition(settings({ link: 'udp', framing: 'ascii' }), 'View 3');
    expect(d.ok && d.definition).toMatchObject({ transport: 'udp', framing: 'ascii' });
  });

  it('names the view\'s own serial line for an RTU job', () => {
    const d = jobDefinition(settings({ transport: 'rtu', serialPort: '/dev/ttyUSB1 ', unit: '17', fn: 'coils', address: '0', count: '8' }), 'View 2');
    expect(d.ok && d).toMatchObject({ definition: { name: 'View 2', function: 'read_coils', rtu: { port: '/dev/ttyUSB1', unit: 17 } } });
    expect(d.ok && 'host' in d.definition).toBe(false);
  });

  it('sends the formats of the rows it reads, the scale as the factor, in Korvane\'s format names', () => {
    const rows = {
      '9': row({ format: 'f32' }),
      '10': row({ format: 'f32', order: 'CDAB', scale: 0.1, name: 'Flow', unit: 'm3/h' }),
      '12': row({ format: 's16' }),
      '13': row({ format: 'bin' }),
      '14': row({ format: 'ascii', length: 3 }),
      '20': row({ format: 'u32' }),
    };
    const d = jobDefinition(settings({ fn: 'holding', address: '10', count: '10', rows }), 'v');
    expect(d.ok && d.definition.rows).toEqual([
      { address: 10, format: 'f32', order: 'CDAB', name: 'Flow', unit: 'm3/h', factor: 0.1, offset: 0 },
      { address: 12, format: 'i16', order: 'ABCD', name: '', unit: '', factor: 1, offset: 0 },
      { address: 13, format: 'u16', order: 'ABCD', name: '', unit: '', factor: 1, offset: 0 },
      { address: 14, format: 'ascii', order: 'ABCD', name: '', unit: '', factor: 1, offset: 0, length: 3 },
    ]);
    // a bit read has no register formats
    const bits = jobDefinition(settings({ fn: 'discrete', address: '10', count: '10', rows }), 'v');
    expect(bits.ok && bits.definition.rows).toEqual([]);
  });

  it('refuses a form that makes no job, naming the fields', () => {
    const cases: [Partial<Settings>, string[]][] = [
      [{ interval: '99' }, ['interval']],
      [{ interval: '1e3' }, ['interval']],
      [{ interval: '' }, ['interval']],
      [{ count: 'x', interval: '50' }, ['count', 'interval']],
      [{ tcpPort: '' }, ['tcpPort']],
    ];
    for (const [over, fields] of cases) {
      const d = jobDefinition(settings(over), 'v');
      expect(d.ok ? [] : Object.keys(d.problems).sort(), JSON.stringify(over)).toEqual(fields.sort());
    }
    expect(jobDefinition(settings({ interval: '100' }), 'v').ok).toBe(true);
  });

  it('makes a name Korvane takes: trimmed, without control characters, the fallback when empty', () => {
    const cases: [string, string][] = [
      ['  Pump  ', 'Pump'],
      ['a\tb\nc', 'a b c'],
      ['   ', 'View 3'],
      ['x'.repeat(250), 'x'.repeat(200)],
    ];
    for (const [name, want] of cases) expect(jobName(settings({ name }), 'View 3')).toBe(want);
  });

  it('maps the job\'s read functions back to the view\'s', () => {
    expect(['read_holding', 'read_input', 'read_coils', 'read_discrete', 'write_coils'].map(viewFunction)).toEqual(['holding', 'input', 'coils', 'discrete', null]);
  });

  it('tells whether a job still reads what the view asks', () => {
    const d = jobDefinition(settings({ address: '5', count: '2' }), 'v');
    if (!d.ok) throw new Error('no definition');
    const job = { ...d.definition, id: 4, running: true } as PollJob;
    expect(sameReading(job, d.definition)).toBe(true);
    expect(sameReading({ ...job, interval_ms: 5000, rows: [{ address: 5, format: 'f32' }] }, d.definition)).toBe(true);
    for (const change of [{ address: 6 }, { count: 3 }, { port: 503 }, { unit: 2 }, { function: 'read_input' }, { rtu: { unit: 1 } }, { transport: 'udp' }, { framing: 'ascii' }])
      expect(sameReading({ ...job, ...change } as PollJob, d.definition), JSON.stringify(change)).toBe(false);
  });
});
