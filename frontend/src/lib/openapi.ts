// A readable form of the server's API description (/openapi.json): each operation
// with its request fields (type, default, bounds, allowed texts) and answers, plus an
// example body built from the defaults for the "try it" form. Only what the page
// shows is read; anything unexpected in the document is skipped, never trusted.

export interface ApiField {
  name: string;
  type: string;
  required: boolean;
  default?: unknown;
  /** "1..65535", "≥ 0", "pattern ^[NEO]$", "one of big, little". */
  rules: string[];
  description: string;
}

export interface ApiOperation {
  method: 'GET' | 'POST';
  path: string;
  summary: string;
  tag: string;
  /** The request record's name, when the operation takes a body. */
  record?: string;
  fields: ApiField[];
  responses: { status: string; description: string }[];
}

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function resolve(doc: Json, schema: unknown): { name?: string; schema: Json } {
  const ref = str(obj(schema).$ref);
  const m = /^#\/components\/schemas\/([\w.-]+)$/.exec(ref);
  if (!m) return { schema: obj(schema) };
  return { name: m[1], schema: obj(obj(obj(doc.components).schemas)[m[1]]) };
}

function rulesOf(p: Json): string[] {
  const rules: string[] = [];
  const min = p.minimum ?? p.exclusiveMinimum;
  const max = p.maximum ?? p.exclusiveMaximum;
  if (typeof min === 'number' && typeof max === 'number') rules.push(`${min}..${max}`);
  else if (typeof min === 'number') rules.push(`≥ ${min}`);
  else if (typeof max === 'number') rules.push(`≤ ${max}`);
  if (typeof p.minLength === 'number' || typeof p.maxLength === 'number') rules.push(`length ${p.minLength ?? 0}..${p.maxLength ?? '∞'}`);
  if (typeof p.minItems === 'number' || typeof p.maxItems === 'number') rules.push(`items ${p.minItems ?? 0}..${p.maxItems ?? '∞'}`);
  if (Array.isArray(p.enum)) rules.push('one of ' + p.enum.map(String).join(', '));
  if (typeof p.pattern === 'string') rules.push('pattern ' + p.pattern);
  return rules;
}

export function readOperations(docIn: unknown): ApiOperation[] {
  const doc = obj(docIn);
  const ops: ApiOperation[] = [];
  for (const [path, item] of Object.entries(obj(doc.paths))) {
    for (const method of ['get', 'post'] as const) {
      const op = obj(obj(item)[method]);
      if (Object.keys(op).length === 0) continue;
      const body = resolve(doc, obj(obj(obj(obj(op.requestBody).content)['application/json']).schema));
      const required = new Set(Array.isArray(body.schema.required) ? body.schema.required.map(String) : []);
      const fields: ApiField[] = Object.entries(obj(body.schema.properties)).map(([name, raw]) => {
        const p = obj(raw);
        const type = str(p.type) || (Array.isArray(p.enum) ? 'string' : 'any');
        return { name, type, required: required.has(name), default: p.default, rules: rulesOf(p), description: str(p.description) };
      });
      const responses = Object.entries(obj(op.responses)).map(([status, r]) => ({ status, description: str(obj(r).description) }));
      ops.push({
        method: method === 'get' ? 'GET' : 'POST',
        path,
        summary: str(op.summary),
        tag: Array.isArray(op.tags) ? str(op.tags[0]) : '',
        record: body.name,
        fields,
        responses,
      });
    }
  }
  return ops;
}

/** A body to start from: every field at its default, required ones without a default as a placeholder. */
export function exampleBody(op: ApiOperation): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of op.fields) {
    if (f.default !== undefined) out[f.name] = f.default;
    else if (f.required) out[f.name] = f.type === 'integer' || f.type === 'number' ? 0 : f.type === 'boolean' ? false : f.type === 'array' ? [] : '';
  }
  return out;
}

/** "POST /api/write_coils" for each operation the server offers: features that need a route appear once it exists. */
export function routesOf(ops: readonly ApiOperation[]): Set<string> {
  return new Set(ops.map((o) => `${o.method} ${o.path}`));
}
