// The settings of one poll view as its forms edit them, their field errors, and the
// step from settings to a request body: unreadable fields and a rejected body's field
// errors are marked next to their fields.

import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import type { ApiError } from '../lib/api';
import { translator, type Lang, type T } from '../lib/i18n';
import { buildRequest, fieldErrorsOf, type FieldErrors, type FormContext } from '../lib/request';
import type { Settings } from '../lib/settings';

export type ViewUpdate = (change: (prev: Settings) => Settings) => void;

/**
 * `view` is held by the workspace; `update` changes it there. `sfx` keeps the element
 * ids of this view apart from those of the others ('' for the first view).
 */
export function useViewForm(view: Settings, update: ViewUpdate, lang: Lang, sfx: string) {
  const [errs, setErrs] = useState<FieldErrors>({});
  const t: T = useMemo(() => translator(lang), [lang]);
  // the latest settings for callbacks that outlive a render (a job's samples)
  const sRef = useRef(view);
  sRef.current = view;
  const tRef = useRef(t);
  tRef.current = t;

  const set = useCallback(<K extends keyof Settings>(key: K, value: Settings[K]) => {
    update((prev) => ({ ...prev, [key]: value }));
    setErrs((prev) => (prev[key] ? { ...prev, [key]: undefined } : prev));
  }, [update]);

  /** The body for `context`, or null after marking the fields that stop it. */
  const build = useCallback((context: FormContext): Record<string, unknown> | null => {
    const b = buildRequest(context, sRef.current);
    if (b.ok) return b.body;
    const marked: FieldErrors = {};
    for (const [k, key] of Object.entries(b.problems)) marked[k as keyof Settings] = tRef.current(key);
    setErrs((prev) => ({ ...prev, ...marked }));
    return null;
  }, []);

  /** Marks the fields named by a rejected body (status 422). */
  const markServerError = useCallback((e: ApiError, context: FormContext) => {
    if (e.status !== 422) return;
    const marked = fieldErrorsOf(e.detail, context, sRef.current.transport);
    setErrs((prev) => ({ ...prev, ...marked }));
  }, []);

  const markField = useCallback((key: keyof Settings, message: string) => setErrs((prev) => ({ ...prev, [key]: message })), []);
  const clearErrors = useCallback(() => setErrs({}), []);

  return { s: view, sRef, setS: update, t, lang, sfx, errs, set, build, markServerError, markField, clearErrors };
}

export type ViewForm = ReturnType<typeof useViewForm>;
