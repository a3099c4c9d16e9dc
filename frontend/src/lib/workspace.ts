// A workspace as a file: the language and the poll views of a tab, exported as
// versioned JSON and read back on another machine. A file from a newer client, or not
// a workspace at all, is refused with a reason; fields it lacks take their defaults.
// Version 1 held the settings of a single view. Simulated devices, when the file keeps
// them, sit beside the views: older clients read the views and pass over them.

import { mergeWorkspace, type Workspace } from './settings';
import { sanitizeSavedDevices, type SavedSimDevice } from './simWorkspace';

export const WORKSPACE_KIND = 'korvane-workspace';
export const WORKSPACE_VERSION = 2;
/** Larger files are no workspace this client wrote. */
export const MAX_WORKSPACE_BYTES = 1_000_000;

export function exportWorkspace(w: Workspace, at: Date = new Date(), simulated?: SavedSimDevice[]): string {
  const doc = { kind: WORKSPACE_KIND, version: WORKSPACE_VERSION, saved: at.toISOString(), workspace: w, ...(simulated ? { simulated } : {}) };
  return JSON.stringify(doc, null, 2);
}

export type Imported =
  | { ok: true; workspace: Workspace; simulated?: SavedSimDevice[] }
  | { ok: false; reason: 'too_large' | 'not_json' | 'not_workspace' | 'newer_version' };

export function importWorkspace(text: string): Imported {
  if (text.length > MAX_WORKSPACE_BYTES) return { ok: false, reason: 'too_large' };
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return { ok: false, reason: 'not_json' };
  }
  const d = doc as { kind?: unknown; version?: unknown; settings?: unknown; workspace?: unknown; simulated?: unknown } | null;
  if (!d || typeof d !== 'object' || d.kind !== WORKSPACE_KIND || !Number.isInteger(d.version)) return { ok: false, reason: 'not_workspace' };
  if ((d.version as number) > WORKSPACE_VERSION) return { ok: false, reason: 'newer_version' };
  const body = d.version === 1 ? d.settings : d.workspace;
  if (!body || typeof body !== 'object') return { ok: false, reason: 'not_workspace' };
  const workspace = mergeWorkspace(body);
  return d.simulated === undefined ? { ok: true, workspace } : { ok: true, workspace, simulated: sanitizeSavedDevices(d.simulated) };
}
