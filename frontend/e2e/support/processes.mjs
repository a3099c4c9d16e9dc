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

function track(child, name) {
  live.add(child);
  child.once('exit', () => live.delete(child));
  let out = '';
  const add = (d) => {
    out += d.toString();
    if (out.length > 200_000) out = out.slice(-100_000);
  };
  child.stdout?.on('data', add);
  child.stderr?.on('data', add);
  const exited = new Promise((res) => child.once('exit', (code, sig) => res({ code, sig })));
  return {
    name,
    pid: child.pid,
    output: () => out,
    exited,
    async stop(graceMs = 5000) {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const done = await Promise.race([exited, sleep(graceMs).then(() => null)]);
      if (done === null) {
        child.kill('SIGKILL');
        await Promise.race([exited, sleep(graceMs)]);
      }
    },
  };
}

/** Starts korvane on a free loopback port serving `dist`, and waits for its health route. */
export async function startKorvane({ bin = process.env.KORVANE_BIN, dist, env = {} } = {}) {
  if (!bin) throw new Error('KORVANE_BIN is not set: point it at the korvane executable');
  if (!fs.existsSync(bin)) throw new Error(`KORVANE_BIN names no file: ${bin}`);
  const port = await freePort();
  const child = spawn(bin, ['--port', String(port), '--no-browser'], {
    env: { ...process.env, ORLETH_FRONTEND_DIST: path.resolve(dist), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = track(child, 'korvane');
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
    throw new Error(`${e.message}\n--- korvane output ---\n${proc.output()}`);
  }
  return { ...proc, port, base };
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
