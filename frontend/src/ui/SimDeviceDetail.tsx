import { useCallback, useEffect, useState } from 'preact/hooks';
import type { LogSink } from '../lib/api';
import type { Lang, T } from '../lib/i18n';
import { listSimFaults, listSimGenerators, REFRESH_MS, type SimDevice, type SimFault, type SimGenerator } from '../lib/sim';
import { SimFaults } from './SimFaults';
import { SimGenerators } from './SimGenerators';
import { SimTables } from './SimTables';

/** One device opened: its tables, generators and faults. */
export function SimDeviceDetail({ device, t, lang, log }: { device: SimDevice; t: T; lang: Lang; log: LogSink }) {
  const [faults, setFaults] = useState<SimFault[]>([]);
  const [generators, setGenerators] = useState<SimGenerator[]>([]);
  const refresh = useCallback(async () => {
    if (document.hidden) return;
    const [f, g] = await Promise.all([listSimFaults(device.id, { timeoutMs: 5000 }), listSimGenerators(device.id, { timeoutMs: 5000 })]);
    if (f.ok) setFaults(f.data.faults);
    if (g.ok) setGenerators(g.data.generators);
  }, [device.id]);
  // the faults' counts move with the requests
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);
  return (
    <section class="panel sim-detail" id="sim-detail" aria-labelledby="h-sim-detail" data-sim={device.id}>
      <h2 id="h-sim-detail">{t('sim_device_n', { n: device.name })}</h2>
      <div class="sim-parts">
        <SimTables device={device} t={t} lang={lang} log={log} />
        <SimGenerators device={device} list={generators} t={t} lang={lang} log={log} onChanged={() => void refresh()} />
        <SimFaults device={device} list={faults} t={t} lang={lang} log={log} onChanged={() => void refresh()} />
      </div>
    </section>
  );
}
