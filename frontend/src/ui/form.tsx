// Form pieces shared by the panels: labelled fields that show their own error,
// and the banner under each form.

import type { ComponentChildren } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { summarize } from '../lib/errorSummary';
import type { ApiError } from '../lib/api';
import type { Key, Lang, T } from '../lib/i18n';
import type { FieldErrors } from '../lib/request';
import type { Settings } from '../lib/settings';

export interface Banner {
  error?: ApiError;
  /** A problem found before sending. */
  warn?: string;
  message?: string;
}

/** What a panel needs to show and edit settings fields. */
export interface Form {
  s: Settings;
  errs: FieldErrors;
  t: T;
  lang: Lang;
  /** Appended to element ids: keeps the ids of several views apart. */
  sfx: string;
  set: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}

function Field({ form, k, label, hint, children }: { form: Form; k: keyof Settings; label: Key; hint?: string; children: ComponentChildren }) {
  const err = form.errs[k];
  return (
    <div class={'field' + (err ? ' invalid' : '')}>
      <label for={`f-${k}${form.sfx}`}>{form.t(label)}</label>
      {children}
      {err ? (
        <div class="field-error" id={`e-${k}${form.sfx}`} role="alert" data-field={k}>
          {err}
        </div>
      ) : hint ? (
        <div class="field-hint">{hint}</div>
      ) : null}
    </div>
  );
}

interface TextProps {
  form: Form;
  k: keyof Settings;
  label: Key;
  inputMode?: 'numeric' | 'decimal' | 'text';
  list?: string;
  hint?: string;
  disabled?: boolean;
}

export function TextField({ form, k, label, inputMode, list, hint, disabled }: TextProps) {
  const err = form.errs[k];
  return (
    <Field form={form} k={k} label={label} hint={hint}>
      <input
        id={`f-${k}${form.sfx}`}
        name={k}
        type="text"
        inputMode={inputMode}
        list={list}
        autocomplete="off"
        spellcheck={false}
        disabled={disabled}
        value={String(form.s[k])}
        aria-invalid={err ? 'true' : undefined}
        aria-describedby={err ? `e-${k}${form.sfx}` : undefined}
        onInput={(e) => form.set(k, (e.currentTarget as HTMLInputElement).value as Settings[typeof k])}
      />
    </Field>
  );
}

interface SelectProps {
  form: Form;
  k: keyof Settings;
  label: Key;
  options: [string, string][];
  disabled?: boolean;
}

export function SelectField({ form, k, label, options, disabled }: SelectProps) {
  return (
    <Field form={form} k={k} label={label}>
      <select
        id={`f-${k}${form.sfx}`}
        name={k}
        value={String(form.s[k])}
        disabled={disabled}
        aria-invalid={form.errs[k] ? 'true' : undefined}
        onChange={(e) => form.set(k, (e.currentTarget as HTMLSelectElement).value as Settings[typeof k])}
      >
        {options.map(([v, l]) => (
          <option value={v} key={v}>
            {l}
          </option>
        ))}
      </select>
    </Field>
  );
}

/**
 * A failure: an English summary (from status, code and exception number) in the
 * English screen, then the HTTP status, the code and the server's own detail.
 * Failures of the client itself (no answer at all) get the summary in either language.
 */
export function ErrorLine({ e, t, lang }: { e: ApiError; t: T; lang: Lang }) {
  const sum = lang === 'en' || e.status === 0 ? summarize(e) : null;
  return (
    <span class="error-line">
      {sum ? <span class="err-summary">{t(sum.key, sum.vars)}. </span> : null}
      <span class="err-status">{e.status ? t('err_http', { s: e.status }) : t('err_no_answer')}</span>{' '}
      <code class="err-code">{e.code}</code> <span class="err-detail">{e.detail}</span>
    </span>
  );
}

interface BannerProps {
  b: Banner;
  t: T;
  lang: Lang;
  id: string;
  /** Scroll the banner into view when it changes (answers to a button low on the page). */
  reveal?: boolean;
}

export const BannerView = memo(function BannerView({ b, t, lang, id, reveal }: BannerProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (reveal && (b.error || b.warn || b.message)) ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [b, reveal]);
  if (b.error)
    return (
      <div class="banner error" role="alert" id={id} ref={ref}>
        <ErrorLine e={b.error} t={t} lang={lang} />
      </div>
    );
  if (b.warn)
    return (
      <div class="banner error" role="alert" id={id} ref={ref}>
        {b.warn}
      </div>
    );
  if (b.message)
    return (
      <div class="banner info" role="status" id={id} ref={ref}>
        {b.message}
      </div>
    );
  return <div id={id} class="banner empty" aria-live="polite" />;
});

/**
 * Shown while a request is out: the seconds waited against what a silent device
 * costs (two attempts of the device time-out), so a long wait is never a frozen page.
 */
export function Pending({ t, limitS, id }: { t: T; limitS: number; id: string }) {
  const started = useRef(performance.now());
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setElapsed((performance.now() - started.current) / 1000), 100);
    return () => clearInterval(timer);
  }, []);
  const worst = 2 * limitS + 0.2;
  return (
    <div class="pending" id={id} role="status">
      <progress max={worst} value={Math.min(elapsed, worst)} />
      <span>{t('waiting', { s: elapsed.toFixed(1), limit: limitS })}</span>
    </div>
  );
}
