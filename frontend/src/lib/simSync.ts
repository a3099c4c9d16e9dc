// The simulated devices between Korvane and a workspace file: gathered from Korvane for
// saving, and started again from a file. A device that fails (its address is taken) is
// reported and the rest go on.

import type { ApiError, CallOptions } from './api';
import { addSimFault, addSimGenerator, createSimDevice, deleteSimDevice, listSimDevices, listSimFaults, listSimGenerators, readSimTable, TABLES, writeSimTable } from './sim';
import { definitionOf, keptRange, MAX_SAVED_VALUES, runningAs, savedDevice, type SavedSimDevice, type SavedTable } from './simWorkspace';

/** Every running device with its faults, generators and the non-empty part of its first registers and bits. */
export async function gatherSimDevices(opts: CallOptions): Promise<{ ok: true; devices: SavedSimDevice[] } | { ok: false; error: ApiError }> {
  const all = await listSimDevices(opts);
  if (!all.ok) return { ok: false, error: all.error };
  const out: SavedSimDevice[] = [];
  for (const d of all.data.devices) {
    const [faults, generators] = await Promise.all([listSimFaults(d.id, opts), listSimGenerators(d.id, opts)]);
    const tables: SavedTable[] = [];
    for (const { unit } of d.units) {
      for (const table of TABLES) {
        const got = await readSimTable(d.id, unit, table, 0, MAX_SAVED_VALUES, opts);
        const kept = got.ok ? keptRange(unit, table, 0, got.data.values) : null;
        if (kept) tables.push(kept);
      }
    }
    out.push(savedDevice(d, faults.ok ? faults.data.faults : [], generators.ok ? generators.data.generators : [], tables));
  }
  return { ok: true, devices: out };
}

export interface Restored {
  started: string[];
  /** Devices already running on their address: left as they are. */
  running: string[];
  failed: { name: string; error: ApiError }[];
}

/** Starts the saved devices that are not running, each with its faults, generators and tables. */
export async function restoreSimDevices(saved: readonly SavedSimDevice[], opts: CallOptions): Promise<Restored> {
  const out: Restored = { started: [], running: [], failed: [] };
  if (saved.length === 0) return out;
  const now = await listSimDevices(opts);
  if (!now.ok) {
    for (const s of saved) out.failed.push({ name: s.name, error: now.error });
    return out;
  }
  for (const s of saved) {
    if (runningAs(s, now.data.devices)) {
      out.running.push(s.name);
      continue;
    }
    const made = await createSimDevice(definitionOf(s), opts);
    if (!made.ok) {
      out.failed.push({ name: s.name, error: made.error });
      continue;
    }
    const id = made.data.device.id;
    const steps = [
      ...s.tables.map((t) => () => writeSimTable(id, t.unit, t.table, t.address, t.values, opts)),
      ...s.faults.map((f) => () => addSimFault(id, f, opts)),
      ...s.generators.map((g) => () => addSimGenerator(id, g, opts)),
    ];
    let failure: ApiError | null = null;
    for (const step of steps) {
      const o = await step();
      if (!o.ok) {
        failure = o.error;
        break;
      }
    }
    if (failure) {
      // half a device would mislead: it goes, and the reason shows
      await deleteSimDevice(id, opts);
      out.failed.push({ name: s.name, error: failure });
    } else {
      out.started.push(s.name);
    }
  }
  return out;
}
