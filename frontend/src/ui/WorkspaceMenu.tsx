import { useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { T } from '../lib/i18n';
import type { Workspace } from '../lib/settings';
import { exportWorkspace, importWorkspace, MAX_WORKSPACE_BYTES } from '../lib/workspace';
import { downloadText, stamp } from './download';

// the code that talks to the simulator is fetched when a workspace with devices is saved or loaded
const simSync = () => import('../lib/simSync');

interface Props {
  t: T;
  workspace: Workspace;
  onLoad: (w: Workspace) => void;
  /** Korvane simulates devices: the file keeps them too. */
  simulator: boolean;
  log: LogSink;
}

/** The tab's views (and Korvane's simulated devices) to and from a JSON file, to keep a setup or mail it to a colleague. */
export function WorkspaceMenu({ t, workspace, onLoad, simulator, log }: Props) {
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const opts = { timeoutMs: 10000, log };

  const save = async () => {
    let devices;
    if (simulator) {
      const got = await (await simSync()).gatherSimDevices(opts);
      // the views are saved all the same; the note says what is missing
      if (got.ok) devices = got.devices;
      else setNote({ ok: false, text: t('ws_sim_not_saved', { e: `${got.error.code}: ${got.error.detail}` }) });
    }
    downloadText(`korvane-workspace-${stamp(new Date())}.json`, exportWorkspace(workspace, new Date(), devices), 'application/json');
  };

  const load = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    // a file far larger than any workspace is refused before it is read
    const got = file.size > MAX_WORKSPACE_BYTES ? ({ ok: false, reason: 'too_large' } as const) : importWorkspace(await file.text());
    if (!got.ok) return setNote({ ok: false, text: t(`ws_${got.reason}`) });
    const devices = simulator ? got.simulated ?? [] : [];
    const question = t('ws_confirm_replace', { f: file.name }) + (devices.length ? '\n' + t('ws_confirm_devices', { n: devices.map((d) => d.name).join(', ') }) : '');
    if (!window.confirm(question)) return;
    onLoad(got.workspace);
    const lines = [t('ws_imported', { f: file.name })];
    let ok = true;
    if (devices.length) {
      const r = await (await simSync()).restoreSimDevices(devices, opts);
      if (r.started.length) lines.push(t('ws_sim_started', { n: r.started.join(', ') }));
      if (r.running.length) lines.push(t('ws_sim_running', { n: r.running.join(', ') }));
      for (const f of r.failed) lines.push(t('ws_sim_failed', { n: f.name, e: `${f.error.code}: ${f.error.detail}` }));
      ok = r.failed.length === 0;
    }
    setNote({ ok, text: lines.join(' ') });
  };

  return (
    <div class="workspace" role="group" aria-label={t('workspace')}>
      <button type="button" class="ghost" id="ws-export" onClick={() => void save()}>
        {t('ws_export')}
      </button>
      <label class="ghost file-button">
        {t('ws_import')}
        <input type="file" id="ws-import" accept=".json,application/json" onChange={(e) => void load(e.currentTarget as HTMLInputElement)} />
      </label>
      {note ? (
        <span class={'ws-note' + (note.ok ? '' : ' bad')} id="ws-note" role="status">
          {note.text}
        </span>
      ) : null}
    </div>
  );
}
