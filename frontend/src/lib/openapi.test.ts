import { describe, expect, it } from 'vitest';
import { exampleBody, readOperations, routesOf } from './openapi';

// the shape korvane serves, cut down to two operations
const doc = {
  openapi: '3.1.0',
  paths: {
    '/api/healthz': { get: { tags: ['system'], summary: 'Health check', responses: { '200': { description: 'Successful Response' } } } },
    '/api/rtu/connect': {
      post: {
        tags: ['modbus-rtu'],
        summary: 'Open the serial line',
        requestBody: { content: { 'application/json': { schema: { $ref: '#/components/schemas/ModbusRtuConnectReq' } } } },
        responses: { '200': { description: 'Successful Response' }, '422': { description: 'The body breaks its record (code VALIDATION_ERROR)' } },
      },
    },
    '/api/odd': { post: 'not an object', put: { summary: 'not offered' } },
  },
  components: {
    schemas: {
      ModbusRtuConnectReq: {
        type: 'object',
        required: ['port'],
        properties: {
          port: { type: 'string', description: 'Serial device', minLength: 1 },
          baudrate: { type: 'integer', default: 9600, minimum: 1200, maximum: 115200 },
          parity: { type: 'string', default: 'N', pattern: '^[NEO]$' },
          byte_order: { type: 'string', enum: ['big', 'little'], default: 'big' },
          timeout: { type: 'number', default: 3.0, minimum: 0.5 },
        },
      },
    },
  },
};

describe('API description', () => {
  it('lists operations with their record fields, rules, defaults and answers', () => {
    const ops = readOperations(doc);
    expect(ops.map((o) => `${o.method} ${o.path}`)).toEqual(['GET /api/healthz', 'POST /api/rtu/connect']);
    const connect = ops[1];
    expect(connect.record).toBe('ModbusRtuConnectReq');
    expect(connect.fields.map((f) => [f.name, f.type, f.required, f.default, f.rules])).toEqual([
      ['port', 'string', true, undefined, ['length 1..∞']],
      ['baudrate', 'integer', false, 9600, ['1200..115200']],
      ['parity', 'string', false, 'N', ['pattern ^[NEO]$']],
      ['byte_order', 'string', false, 'big', ['one of big, little']],
      ['timeout', 'number', false, 3.0, ['≥ 0.5']],
    ]);
    expect(connect.responses).toEqual([
      { status: '200', description: 'Successful Response' },
      { status: '422', description: 'The body breaks its record (code VALIDATION_ERROR)' },
    ]);
    expect(routesOf(ops).has('POST /api/rtu/connect')).toBe(true);
    expect(routesOf(ops).has('POST /api/write_coils')).toBe(false);
  });

  it('builds an example body from the defaults, with a placeholder for required fields', () => {
    expect(exampleBody(readOperations(doc)[1])).toEqual({ port: '', baudrate: 9600, parity: 'N', byte_order: 'big', timeout: 3.0 });
  });

  it('reads nothing from a document that is not an API description', () => {
    expect(readOperations(null)).toEqual([]);
    expect(readOperations({ paths: [1, 2] })).toEqual([]);
  });
});
