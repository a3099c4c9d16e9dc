// Forms of the Simulator screen: fields named after the API members they send, so a
// rejected body's field errors land beside their fields and the rest in the banner.

import type { ComponentChildren } from 'preact';
import { useCallback, useState } from 'preact/hooks';
import type { ApiError } from '../lib/api';
import { parseFieldErrors } from '../lib/parse';
import type { Banner } from './form';

export function useSimForm<K extends string>(initial: Record<K, string>, prefix: string) {
  const [v, setV] = useState(initial);
  const [errs, setErrs] = useState<Partial<Record<K, string>>>({});
  const [banner, setBanner] = useState<Banner>({});
  const set = useCallback((k: K, value: string) => {
    setV((prev) => ({ ...prev, [k]: value }));
    setErrs((prev) => (prev[k] ? { ...prev, [k]: undefined } : prev));
  }, []);
  /** Spreads a failure over the fields it names; what names no field goes to the banner. */
  const fail = useCallback((e: ApiError) => {
    const marked: Partial<Record<K, string>> = {};
    let left = false;
    if (e.status === 422) {
      for (const [member, reason] of parseFieldErrors(e.detail)) {
        const key = member.split(/[.[]/)[0] as K;
        if (member && key in initial) marked[key] = marked[key] ? `${marked[key]}; ${reason}` : reason;
        else left = true;
      }
    }
    setErrs(marked);
    setBanner(e.status !== 422 || left ? { error: e } : {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const clear = useCallback(() => {
    setErrs({});
    setBanner({});
  }, []);
  return { v, set, errs, banner, setBanner, fail, clear, id: (k: K) => `${prefix}-${k}` };
}

export type SimForm<K extends string> = ReturnType<typeof useSimForm<K>>;

/** A member's value as typed: a number when it reads as one, nothing when blank, else the text (the server says why). */
export function numberOr(text: string): number | string | undefined {
  const t = text.trim().replace(',', '.');
  if (t === '') return undefined;
  return /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(t) ? Number(t) : text;
}

interface FieldProps<K extends string> {
  form: SimForm<K>;
  k: K;
  label: string;
  hint?: string;
  children: ComponentChildren;
}

export function SimField<K extends string>({ form, k, label, hint, children }: FieldProps<K>) {
  const err = form.errs[k];
  return (
    <div class={'field' + (err ? ' invalid' : '')}>
      <label for={form.id(k)}>{label}</label>
      {children}
      {err ? (
        <div class="field-error" id={form.id(k) + '-error'} role="alert" data-field={k}>
          {err}
        </div>
      ) : hint ? (
        <div class="field-hint">{hint}</div>
      ) : null}
    </div>
  );
}

export function SimText<K extends string>({ form, k, label, hint, inputMode }: Omit<FieldProps<K>, 'children'> & { inputMode?: 'numeric' | 'decimal' | 'text' }) {
  const err = form.errs[k];
  return (
    <SimField form={form} k={k} label={label} hint={hint}>
      <input
        type="text"
        id={form.id(k)}
        inputMode={inputMode}
        autocomplete="off"
        spellcheck={false}
        value={form.v[k]}
        aria-invalid={err ? 'true' : undefined}
        aria-describedby={err ? form.id(k) + '-error' : undefined}
        onInput={(e) => form.set(k, (e.currentTarget as HTMLInputElement).value)}
      />
    </SimField>
  );
}

export function SimSelect<K extends string>({ form, k, label, options }: Omit<FieldProps<K>, 'children'> & { options: readonly (readonly [string, string])[] }) {
  return (
    <SimField form={form} k={k} label={label}>
      <select id={form.id(k)} value={form.v[k]} aria-invalid={form.errs[k] ? 'true' : undefined} onChange={(e) => form.set(k, (e.currentTarget as HTMLSelectElement).value)}>
        {options.map(([value, text]) => (
          <option key={value} value={value}>
            {text}
          </option>
        ))}
      </select>
    </SimField>
  );
}

export function SimCheck<K extends string>({ form, k, label }: { form: SimForm<K>; k: K; label: string }) {
  return (
    <div class="field checkbox">
      <label for={form.id(k)}>
        <input type="checkbox" id={form.id(k)} checked={form.v[k] === 'true'} onChange={(e) => form.set(k, String((e.currentTarget as HTMLInputElement).checked))} />
        <span>{label}</span>
      </label>
    </div>
  );
}
