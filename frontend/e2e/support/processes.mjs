// Helper processes for end-to-end runs and benchmarks: the korvane executable and a
// socat pty pair. Each is stopped by its own pid; every wait is bounded.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export async function freePort() {
  const srv = net.createServer();
  await new Promise((res, rej) => {
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', res);
  });
  const port = srv.address().port;
  await new Promise((res) => srv.close(res));
  return port;
}

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

/** Polls `probe` every `stepMs` until it returns true or `limitMs` passes. */
export async function waitFor(probe, what, limitMs = 15000, stepMs = 100) {
  const end = Date.now() + limitMs;
  let lastErr;
  while (Date.now() < end) {
    try {
      if (await probe()) return;
    } catch (e) {
      lastErr = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out after ${limitMs} ms waiting for ${what}${lastErr ? `: ${lastErr.message}` : ''}`);
}

// Children still running when this process ends (a test run cut short) are ended
// with it, each by its own pid.
const live = new Set();
process.once('exit', () => {
  for (const c of live) {
    try {
      c.kill('SIGKILL');
    } catch {
      /* already gone */
    }
  }
});

// Every child's output, stdout and stderr together, for failure messages; `onErrorLine`
// sees each line of its standard error as it comes, however much there is.
function track(child, name, onErrorLine = () => {}) {
  live.add(child);
  child.once('exit', () => live.delete(child));
  let out = '';
  const add = (d) => {
    out += d.toString();
    if (out.length > 200_000) out = out.slice(-100_000);
  };
  child.stdout?.on('data', add);
  child.stderr?.on('data', add);
  let pending = '';
  child.stderr?.on('data', (d) => {
    pending += d.toString();
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      onErrorLine(pending.slice(0, newline));
      pending = pending.slice(newline + 1);
    }
    // a line without end is judged in pieces rather than held without bound
    if (pending.length > 64_000) {
      onErrorLine(pending);
      pending = '';
    }
  });
  child.stderr?.on('end', () => pending && onErrorLine(pending));
  const exited = new Promise((res) => child.once('exit', (code, sig) => res({ code, sig })));
  // 'close' comes once the output pipes are drained too; a grandchild could hold them open
  const closed = new Promise((res) => child.once('close', res));
  return {
    name,
    pid: child.pid,
    output: () => out,
    exited,
    /** Ends the child (SIGTERM, then SIGKILL after `graceMs`); says how it ended. */
    async stop(graceMs = 5000) {
      let ending = { endedBefore: true, killed: false, code: child.exitCode, sig: child.signalCode };
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        let done = await Promise.race([exited, sleep(graceMs).then(() => null)]);
        const killed = done === null;
        if (killed) {
          child.kill('SIGKILL');
          done = await Promise.race([exited, sleep(graceMs).then(() => ({ code: null, sig: null }))]);
        }
        ending = { endedBefore: false, killed, ...done };
      }
      await Promise.race([closed, sleep(2000)]);
      return ending;
    },
  };
}

// Lines korvane prints on standard error while it works as it should: its RTU client's
// records (the tests provoke failed connects and silent units on purpose). Anything else
// there (a sanitizer or runtime-error report, "terminate called", a failed assertion, the
// serial worker's last-resort catch) is a fault, as is any ending but status 0 on SIGTERM.
const EXPECTED_ERROR_LINE = /^app\.modbus_rtu_client (trace|debug|info|warning|error): (?!serial worker: )/;
const SHOWN_LINES = 40;

/** Why korvane's ending is a fault, or null when it ended as it should. */
function judgeEnding({ endedBefore, killed, code, sig }, graceMs) {
  const how = sig ? `by signal ${sig}` : `with status ${code}`;
  if (endedBefore) return `had already ended ${how} before it was stopped`;
  if (killed) return `did not end within ${graceMs} ms of SIGTERM and was killed`;
  if (code !== 0) return `ended ${how} after SIGTERM`;
  return null;
}

/**
 * Starts korvane on a free loopback port serving `dist`, and waits for its health route.
 * Its `stop()` rejects when korvane ended other than with status 0 on SIGTERM or printed
 * an unexpected line on standard error, so the file's afterAll fails with the reason.
 */
export async function startKorvane({ bin = process.env.KORVANE_BIN, dist, env = {} } = {}) {
  if (!bin) throw new Error('KORVANE_BIN is not set: point it at the korvane executable');
  if (!fs.existsSync(bin)) throw new Error(`KORVANE_BIN names no file: ${bin}`);
  const port = await freePort();
  // a scratch data folder: the history and kept jobs of one run never reach the next, nor the user's
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-data-'));
  const child = spawn(bin, ['--port', String(port), '--no-browser', '--data-dir', data], {
    env: { ...process.env, ORLETH_FRONTEND_DIST: path.resolve(dist), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const unexpected = [];
  let unexpectedCount = 0;
  const proc = track(child, 'korvane', (line) => {
    if (EXPECTED_ERROR_LINE.test(line)) return;
    unexpectedCount++;
    if (unexpected.length < SHOWN_LINES) unexpected.push(line.length > 500 ? line.slice(0, 500) + '…' : line);
  });
  const base = `http://127.0.0.1:${port}`;
  let exitedEarly = false;
  proc.exited.then(() => (exitedEarly = true));
  try {
    await waitFor(async () => {
      if (exitedEarly) throw new Error(`korvane exited early:\n${proc.output()}`);
      const r = await fetch(`${base}/api/healthz`, { signal: AbortSignal.timeout(1000) });
      return r.ok;
    }, `${base}/api/healthz`);
  } catch (e) {
    await proc.stop();
    fs.rmSync(data, { recursive: true, force: true });
    throw new Error(`${e.message}\n--- korvane output ---\n${proc.output()}`);
  }
  let stopped = false;
  return {
    ...proc,
    port,
    base,
    async stop(graceMs = 5000) {
      if (stopped) return;
      stopped = true;
      const faults = [];
      const ending = judgeEnding(await proc.stop(graceMs), graceMs);
      fs.rmSync(data, { recursive: true, force: true });
      if (ending) faults.push(`korvane (pid ${proc.pid}) ${ending}`);
      if (unexpectedCount) {
        faults.push(
          `korvane (pid ${proc.pid}) printed ${unexpectedCount} unexpected line(s) on standard error` +
            (unexpectedCount > unexpected.length ? ` (the first ${unexpected.length})` : '') +
            ':\n' + unexpected.map((l) => '  ' + l).join('\n'),
        );
      }
      if (faults.length) throw new Error(`${faults.join('\n')}\n--- korvane output (last part) ---\n${proc.output().slice(-8000)}`);
    },
  };
}

/** A socat pty pair: returns the two link paths once both exist. */
export async function startPtyPair() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-pty-'));
  const a = path.join(dir, 'a');
  const b = path.join(dir, 'b');
  const child = spawn('socat', ['-d', '-d', `pty,raw,echo=0,link=${a}`, `pty,raw,echo=0,link=${b}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = track(child, 'socat');
  try {
    await waitFor(() => fs.existsSync(a) && fs.existsSync(b), 'socat pty links', 10000, 50);
  } catch (e) {
    await proc.stop();
    throw new Error(`${e.message}\n${proc.output()}`);
  }
  return {
    ...proc,
    a,
    b,
    async stop() {
      await proc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
