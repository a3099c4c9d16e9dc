// The settings the forms edit, their field errors, and the step from settings to a
// request body: unreadable fields and a rejected body's field errors are marked
// next to their fields.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ApiError } from '../lib/api';
import { translator, type T } from '../lib/i18n';
import { buildRequest, fieldErrorsOf, type FieldErrors, type FormContext } from '../lib/request';
import { loadSettings, saveSettings, type Settings } from '../lib/settings';

export function useSettingsForm() {
  const [s, setS] = useState<Settings>(() => loadSettings());
  const [errs, setErrs] = useState<FieldErrors>({});
  const t: T = useMemo(() => translator(s.lang), [s.lang]);
  // the latest settings for callbacks that outlive a render (the poller)
  const sRef = useRef(s);
  sRef.current = s;

  useEffect(() => saveSettings(s), [s]);

  const set = useCallback(<K extends keyof Settings>(key: K, value: Settings[K]) => {
    setS((prev) => ({ ...prev, [key]: value }));
    setErrs((prev) => (prev[key] ? { ...prev, [key]: undefined } : prev));
  }, []);

  /** The body for `context`, or null after marking the fields that stop it. */
  const build = useCallback((context: FormContext): Record<string, unknown> | null => {
    const b = buildRequest(context, sRef.current);
    if (b.ok) return b.body;
    const tr = translator(sRef.current.lang);
    const marked: FieldErrors = {};
    for (const [k, key] of Object.entries(b.problems)) marked[k as keyof Settings] = tr(key);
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

  return { s, sRef, setS, t, errs, set, build, markServerError, markField, clearErrors };
}

export type SettingsForm = ReturnType<typeof useSettingsForm>;
