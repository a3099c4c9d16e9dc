import { useState } from 'preact/hooks';
import type { T } from '../lib/i18n';
import type { Workspace } from '../lib/settings';
import { exportWorkspace, importWorkspace, MAX_WORKSPACE_BYTES } from '../lib/workspace';
import { downloadText, stamp } from './download';

interface Props {
  t: T;
  workspace: Workspace;
  onLoad: (w: Workspace) => void;
}

/** The tab's views to and from a JSON file, to keep a setup or mail it to a colleague. */
export function WorkspaceMenu({ t, workspace, onLoad }: Props) {
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);

  const save = () => downloadText(`korvane-workspace-${stamp(new Date())}.json`, exportWorkspace(workspace), 'application/json');

  const load = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    // a file far larger than any workspace is refused before it is read
    const got = file.size > MAX_WORKSPACE_BYTES ? ({ ok: false, reason: 'too_large' } as const) : importWorkspace(await file.text());
    if (got.ok) {
      onLoad(got.workspace);
      setNote({ ok: true, text: t('ws_imported', { f: file.name }) });
    } else {
      setNote({ ok: false, text: t(`ws_${got.reason}`) });
    }
  };

  return (
    <div class="workspace" role="group" aria-label={t('workspace')}>
      <button type="button" class="ghost" id="ws-export" onClick={save}>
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
