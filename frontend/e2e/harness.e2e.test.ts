// The harness that starts korvane for the browser tests must fail a file when korvane
// ends badly or prints what it should not; a stand-in shows each way.

import { describe, expect, it } from 'vitest';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKorvane } from './support/processes.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const FAKE = path.join(ROOT, 'e2e', 'support', 'fake-korvane.mjs');
const DIST = path.join(ROOT, 'dist');

describe('korvane process harness', () => {
  it('fails the stop on a bad ending or unexpected standard error, and passes a clean one', async () => {
    const asan = '==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n';
    const rtu = 'app.modbus_rtu_client error: Ошибка при вызове connect(): No such file or directory\n';
    const cases: { what: string; env: Record<string, string>; exit?: true; graceMs?: number; fault: RegExp | null }[] = [
      { what: 'clean, with the RTU client records', env: { FAKE_KORVANE_STDERR: rtu + rtu }, fault: null },
      { what: 'status 1 on SIGTERM', env: { FAKE_KORVANE_ENDING: 'status' }, fault: /ended with status 1 after SIGTERM/ },
      { what: 'killed by the signal', env: { FAKE_KORVANE_ENDING: 'signal' }, fault: /ended by signal SIGTERM after SIGTERM/ },
      { what: 'deaf to SIGTERM', env: { FAKE_KORVANE_ENDING: 'deaf' }, graceMs: 300, fault: /did not end within 300 ms of SIGTERM and was killed/ },
      { what: 'ended before the stop', env: {}, exit: true, fault: /had already ended with status 3 before it was stopped/ },
      { what: 'a sanitizer report', env: { FAKE_KORVANE_STDERR: rtu + asan }, fault: /printed 1 unexpected line\(s\) on standard error:\n {2}==4242==ERROR: AddressSanitizer/ },
      { what: 'a last line without its end', env: { FAKE_KORVANE_STDERR: 'terminate called after throwing' }, fault: /\n {2}terminate called after throwing/ },
      { what: "the serial worker's last resort", env: { FAKE_KORVANE_STDERR: 'app.modbus_rtu_client error: serial worker: boom\n' }, fault: /unexpected line.*\n {2}app\.modbus_rtu_client error: serial worker: boom/ },
    ];
    for (const c of cases) {
      const korvane = await startKorvane({ bin: FAKE, dist: DIST, env: c.env });
      if (c.exit) {
        await fetch(korvane.base + '/exit').then((r) => r.text());
        await korvane.exited;
      }
      const stopped = korvane.stop(c.graceMs);
      if (c.fault) await expect(stopped, c.what).rejects.toThrow(c.fault);
      else await expect(stopped, c.what).resolves.toBeUndefined();
    }
  });
});
