import { useEffect, useState } from 'preact/hooks';
import { call, type ApiError, type LogSink } from '../lib/api';
import type { T } from '../lib/i18n';
import { exampleBody, readOperations, type ApiOperation } from '../lib/openapi';

/** The server's API description as a page: routes, records with bounds and defaults, answers, and a form to try each. */
export function ApiPage({ t, log }: { t: T; log: LogSink }) {
  const [ops, setOps] = useState<ApiOperation[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  useEffect(() => {
    void call<unknown>('GET', '/openapi.json', undefined, { timeoutMs: 10000, log }).then((o) => {
      if (o.ok) setOps(readOperations(o.data));
      else setError(o.error);
    });
  }, [log]);
  return (
    <section class="panel api-page" aria-labelledby="h-api">
      <div class="panel-head">
        <h2 id="h-api">{t('api_description')}</h2>
        <a href="/openapi.json" target="_blank" rel="noopener">
          openapi.json
        </a>
      </div>
      {error ? <p class="banner error">{`${error.code}: ${error.detail}`}</p> : null}
      {!ops && !error ? <p class="muted">…</p> : null}
      {ops?.map((op, i) => <Operation key={op.method + op.path} op={op} index={i} t={t} log={log} />)}
    </section>
  );
}

function Operation({ op, index, t, log }: { op: ApiOperation; index: number; t: T; log: LogSink }) {
  const [body, setBody] = useState(() => JSON.stringify(exampleBody(op), null, 2));
  const [answer, setAnswer] = useState<{ status: number; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const send = async () => {
    let parsed: unknown = undefined;
    if (op.method === 'POST') {
      try {
        parsed = JSON.parse(body);
      } catch (e) {
        setAnswer({ status: 0, text: t('api_bad_json') + ': ' + String((e as Error).message) });
        return;
      }
    }
    setBusy(true);
    const o = await call<unknown>(op.method, op.path, parsed, { timeoutMs: 130_000, log });
    setBusy(false);
    setAnswer({ status: o.status, text: JSON.stringify(o.ok ? o.data : { ok: false, error: { code: o.error.code, detail: o.error.detail } }, null, 2) });
  };
  return (
    <details class="api-op" id={`api-op-${index}`}>
      <summary>
        <code class={'method ' + op.method.toLowerCase()}>{op.method}</code> <code>{op.path}</code> <span class="muted">{op.summary}</span>
      </summary>
      {op.record ? (
        <>
          <h3>{op.record}</h3>
          <div class="table-wrap api-fields">
            <table class="data">
              <thead>
                <tr>
                  <th scope="col">{t('api_field')}</th>
                  <th scope="col">{t('api_type')}</th>
                  <th scope="col">{t('api_default')}</th>
                  <th scope="col">{t('api_rules')}</th>
                  <th scope="col">{t('api_meaning')}</th>
                </tr>
              </thead>
              <tbody>
                {op.fields.map((f) => (
                  <tr key={f.name}>
                    <td class="mono">{f.name}</td>
                    <td>{f.type}</td>
                    <td class="mono">{f.required ? t('api_required') : JSON.stringify(f.default ?? null)}</td>
                    <td class="mono">{f.rules.join('; ')}</td>
                    <td class="wrap">{f.description}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      ) : null}
      <h3>{t('api_answers')}</h3>
      <ul class="api-answers">
        {op.responses.map((r) => (
          <li key={r.status}>
            <code>{r.status}</code> {r.description}
          </li>
        ))}
      </ul>
      <form
        class="try-it"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <h3>{t('api_try')}</h3>
        {op.method === 'POST' ? (
          <textarea aria-label={`${t('api_body')} ${op.path}`} rows={Math.min(12, body.split('\n').length + 1)} spellcheck={false} value={body} onInput={(e) => setBody((e.currentTarget as HTMLTextAreaElement).value)} />
        ) : null}
        <div class="actions">
          <button type="submit" disabled={busy}>
            {t('api_send')} {op.method} {op.path}
          </button>
        </div>
        {answer ? (
          <pre class="api-answer" role="status">
            {(answer.status ? `HTTP ${answer.status}` : t('err_no_answer')) + '\n' + answer.text}
          </pre>
        ) : null}
      </form>
    </details>
  );
}
