// "Poll this device": a workbench view set to a simulated device, reading its first
// holding registers. It polls as any view does, through its poll job.

import { dialAddress, type SimDevice } from './sim';
import { DEFAULTS, type Settings } from './settings';

/** What a view reads over the network. */
const VIEW_FRAMINGS: readonly string[] = ['mbap', 'rtu', 'ascii'];
const VIEW_LINKS: readonly string[] = ['tcp', 'udp'];

/** Whether a workbench view can read the device: over the network, at an address it can dial. */
export function pollable(d: SimDevice): boolean {
  return VIEW_LINKS.includes(d.transport) && VIEW_FRAMINGS.includes(d.framing) && dialAddress(d.listen) !== null;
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
    link: d.transport as Settings['link'],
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
