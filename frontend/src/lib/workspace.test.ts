import { describe, expect, it } from 'vitest';
import { exportWorkspace, importWorkspace } from './workspace';
import { DEFAULTS } from './settings';

describe('workspace files', () => {
  it('round-trip the views with their row formats', () => {
    const view = { ...DEFAULTS, host: '10.1.1.1', rows: { '10': { format: 'f64' as const, order: 'DCBA' as const, length: 1, scale: 0.001, name: 'Energy', unit: 'kWh' } } };
    const w = { lang: 'en' as const, views: [view, { ...DEFAULTS, id: 2, name: 'Pump 2', fn: 'coils' as const }] };
    const text = exportWorkspace(w, new Date('2026-01-02T03:04:05Z'));
    expect(JSON.parse(text)).toMatchObject({ kind: 'korvane-workspace', version: 2, saved: '2026-01-02T03:04:05.000Z' });
    expect(importWorkspace(text)).toEqual({ ok: true, workspace: w });
  });

  it('reads a version 1 file (one view) as a workspace of one view', () => {
    const got = importWorkspace('{"kind":"korvane-workspace","version":1,"settings":{"lang":"en","host":"h","count":5,"fn":"nope"}}');
    expect(got).toEqual({ ok: true, workspace: { lang: 'en', views: [{ ...DEFAULTS, host: 'h' }] } });
  });

  it('refuses what is not a workspace of this or an older version', () => {
    expect(importWorkspace('{')).toEqual({ ok: false, reason: 'not_json' });
    expect(importWorkspace('{"kind":"other","version":1,"settings":{}}')).toEqual({ ok: false, reason: 'not_workspace' });
    expect(importWorkspace('[1]')).toEqual({ ok: false, reason: 'not_workspace' });
    expect(importWorkspace('{"kind":"korvane-workspace","version":2}')).toEqual({ ok: false, reason: 'not_workspace' });
    expect(importWorkspace('{"kind":"korvane-workspace","version":3,"workspace":{}}')).toEqual({ ok: false, reason: 'newer_version' });
    expect(importWorkspace(' '.repeat(1_000_001))).toEqual({ ok: false, reason: 'too_large' });
  });
});
