// "Poll this device": a workbench view set to a simulated device, reading its first
// holding registers. It polls as any view does, through its poll job.

import { dialAddress, type SimDevice } from './sim';
import { DEFAULTS, type Settings } from './settings';

/** Framings a view reads over TCP. */
const VIEW_FRAMINGS: readonly string[] = ['mbap', 'rtu'];

/** Whether a workbench view can read the device: TCP with MBAP or RTU framing, at an address it can dial. */
export function pollable(d: SimDevice): boolean {
  return d.transport === 'tcp' && VIEW_FRAMINGS.includes(d.framing) && dialAddress(d.listen) !== null;
}

/** The settings of a new view (id `id`) on the device's first unit; null when no view reads it. */
export function viewForDevice(d: SimDevice, id: number): Settings | null {
  const at = dialAddress(d.listen);
  if (!pollable(d) || !at) return null;
  return {
    ...DEFAULTS,
    id,
    name: d.name.slice(0, 40),
    host: at.host,
    tcpPort: String(at.port),
    framing: d.framing as Settings['framing'],
    unit: String(d.units[0]?.unit ?? 1),
    connectTimeout: '1',
    fn: 'holding',
    address: '0',
    count: '10',
    interval: '500',
    rows: {},
    trend: [],
    job: 0,
    polling: false,
  };
}
