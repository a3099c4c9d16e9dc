// Shared by the web client benches: playwright-core and the e2e helpers of frontend/, a
// headless Chromium started as a user would run it (so that a tab in the background is
// throttled as it would be) and driven over its remote debugging port, korvane and a fake
// device when no running ones are named, and the arguments.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const FRONTEND = path.join(ROOT, 'frontend');
const require = createRequire(path.join(FRONTEND, 'package.json'));
export const { chromium } = require('playwright-core');
const support = (name) => import(path.join(FRONTEND, 'e2e', 'support', name));
export const { startKorvane, waitFor } = await support('processes.mjs');
export const { ModbusImage, startTcpDevice } = await support('fake-modbus.mjs');
export const { CHROMIUM } = await support('browser.mjs');

/** --name value from the command line, or `def`. */
export function arg(name, def) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

/** The korvane named by --url, else one started from build/korvane serving frontend/dist. */
export async function korvaneOf(url) {
  if (url) return { base: url.replace(/\/$/, ''), stop: async () => {} };
  const bin = process.env.KORVANE_BIN || path.join(ROOT, 'build', 'korvane');
  return startKorvane({ bin, dist: path.join(FRONTEND, 'dist') });
}

/**
 * Headless Chromium with remote debugging, started here rather than by playwright's launch
 * (which turns background throttling off), then attached over CDP.
 */
export async function startChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-chromium-'));
  const child = spawn(
    CHROMIUM,
    ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let err = '';
  const ws = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Chromium gave no DevTools address:\n${err}`)), 20000);
    child.stderr.on('data', (d) => {
      err += d.toString();
      const m = err.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', () => reject(new Error(`Chromium ended:\n${err}`)));
  });
  const browser = await chromium.connectOverCDP(ws);
  return {
    browser,
    context: browser.contexts()[0],
    async close() {
      await browser.close().catch(() => {});
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      // its helper processes may still be writing to the profile for a moment
      for (let i = 0; i < 50; i++) {
        try {
          fs.rmSync(profile, { recursive: true, force: true });
          return;
        } catch {
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      console.warn(`could not remove the Chromium profile ${profile}`);
    },
  };
}

export async function api(base, method, route, body) {
  const r = await fetch(base + route, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  const data = await r.json();
  if (!data.ok) throw new Error(`${method} ${route}: ${JSON.stringify(data)}`);
  return data;
}

/** Sorted ascending: the value below which `p` (0..1) of them lie. */
export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
