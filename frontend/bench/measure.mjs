// Measures the built client as korvane serves it:
//   1. size of dist (gzip of each file, summed);
//   2. time to first render (first-contentful-paint of a cold-cache page load);
//   3. longest main-thread task while polling 125 holding registers every 100 ms,
//      from a Chromium performance trace (RunTask events of the page's main thread).
//
// Usage: KORVANE_BIN=/path/to/korvane node bench/measure.mjs [--seconds 10] [--loads 5] [--views 4]
// The client must be built first (npm run build). Aims: < 100 KB gzip, < 200 ms, no task > 16 ms.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { ModbusImage, startTcpDevice } from '../e2e/support/fake-modbus.mjs';
import { startKorvane } from '../e2e/support/processes.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const DIST = path.join(ROOT, 'dist');
const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const SECONDS = arg('seconds', 10);
const LOADS = arg('loads', 5);
// views polling at once; from the second on, views are copies of the first, and the
// first two show 32-bit floats on a trend
const VIEWS = Math.min(Math.max(arg('views', 1), 1), 6);

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]));
}

function sizeReport() {
  if (!fs.existsSync(path.join(DIST, 'index.html'))) throw new Error('dist/index.html missing: run npm run build first');
  let raw = 0, gz = 0;
  const rows = [];
  for (const f of walk(DIST)) {
    const data = fs.readFileSync(f);
    const g = zlib.gzipSync(data).length;
    raw += data.length;
    gz += g;
    rows.push(`  ${path.relative(DIST, f).padEnd(36)} ${String(data.length).padStart(8)} B  gzip ${String(g).padStart(7)} B`);
  }
  return { raw, gz, rows };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

async function firstRender(page, cdp, base) {
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const fcps = [];
  const dcls = [];
  const apps = [];
  // the first navigation of a just-started browser also pays for starting its renderer
  // and compositor; a user's browser is already running, so that load is a warm-up,
  // printed apart and left out of the median (its cache is empty too)
  let warmUp = NaN;
  for (let i = -1; i < LOADS; i++) {
    await page.goto(base + '/?load=' + i, { waitUntil: 'load' });
    await page.locator('#h-device').waitFor();
    const m = await page.evaluate(
      () =>
        new Promise((res) => {
          const pick = () => {
            const fcp = performance.getEntriesByName('first-contentful-paint')[0];
            const nav = performance.getEntriesByType('navigation')[0];
            const app = performance.getEntriesByName('korvane-app-rendered')[0];
            if (fcp && app) res({ fcp: fcp.startTime, dcl: nav ? nav.domContentLoadedEventEnd : NaN, app: app.startTime });
            else setTimeout(pick, 20);
          };
          pick();
        }),
    );
    if (i < 0) {
      warmUp = m.fcp;
      continue;
    }
    fcps.push(m.fcp);
    dcls.push(m.dcl);
    apps.push(m.app);
  }
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: false });
  return { fcps, dcls, apps, warmUp };
}

async function pollingTrace(page, cdp, base, devicePort, img) {
  await page.goto(base + '/');
  await page.evaluate(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  await page.reload();
  await page.locator('#h-device').waitFor();
  await page.locator('#f-host').fill('127.0.0.1');
  await page.locator('#f-tcpPort').fill(String(devicePort));
  await page.locator('#f-address').fill('0');
  await page.locator('#f-count').fill('125');
  await page.locator('#f-interval').fill('100');
  await page.locator('#read-once').click();
  await page.locator('#read-meta').waitFor();
  if (VIEWS === 1) {
    for (const a of [0, 1, 2, 3]) await page.getByLabel(new RegExp(`^(Тренд|Trend) ${a}$`)).check();
  } else {
    for (let v = 2; v <= VIEWS; v++) {
      await page.locator('#view-add').click();
      await page.locator(`#read-once-${v}`).click();
      await page.locator(`#read-meta-${v}`).waitFor();
    }
    for (const v of [1, 2]) {
      const view = page.locator(`[data-view="${v}"]`);
      for (const a of [0, 2, 4, 6]) await view.getByLabel(new RegExp(`^(Формат|Format) ${a}$`)).selectOption('f32');
      for (const a of [0, 2, 4, 6]) await view.getByLabel(new RegExp(`^(Тренд|Trend) ${a}$`)).check();
    }
  }
  const toggles = Array.from({ length: VIEWS }, (_, i) => (i === 0 ? '#poll-toggle' : `#poll-toggle-${i + 1}`));

  // every register changes between polls, so each poll re-renders the whole table
  let tick = 0;
  const churn = setInterval(() => {
    tick++;
    for (let i = 0; i < 125; i++) img.holding[i] = (i * 37 + tick * 101) & 0xffff;
  }, 50);

  await page.evaluate(() => {
    window.__longTasks = [];
    try {
      new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: false });
    } catch {}
  });

  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const complete = new Promise((res) => cdp.once('Tracing.tracingComplete', res));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['toplevel', 'devtools.timeline', '__metadata'] },
  });
  for (const t of toggles) await page.locator(t).click();
  await page.waitForTimeout(SECONDS * 1000);
  for (const t of toggles) await page.locator(t).click();
  await cdp.send('Tracing.end');
  await Promise.race([complete, new Promise((r) => setTimeout(r, 15000))]);
  clearInterval(churn);
  const stats = (await page.locator('.view-stats').allTextContents()).join(' | ');
  const longTasks = await page.evaluate(() => window.__longTasks);

  // the page's main thread: the CrRendererMain thread that ran the polling's timers
  const mains = new Set(
    events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  const byThread = new Map();
  const cpuByThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number') continue;
    if (!(e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask')) continue;
    const k = `${e.pid}:${e.tid}`;
    if (!mains.has(k)) continue;
    if (!byThread.has(k)) byThread.set(k, []);
    byThread.get(k).push(e);
  }
  // a task event may hold nested ones (both names, nested run loops): keep the outermost
  for (const [k, evs] of byThread) {
    evs.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const top = [];
    let end = -Infinity;
    for (const e of evs) {
      if (e.ts >= end) top.push(e);
      end = Math.max(end, e.ts + e.dur);
    }
    byThread.set(k, top);
  }
  // wall time includes any time the thread sat preempted by other processes; thread
  // time (tdur) is the CPU the task itself used
  for (const [k, evs] of byThread) {
    cpuByThread.set(k, evs.map((e) => (typeof e.tdur === 'number' ? e.tdur / 1000 : NaN)));
    byThread.set(k, evs.map((e) => e.dur / 1000));
  }
  // the busiest renderer main thread is the page's
  let tasks = [];
  let cpu = [];
  let mainKey = '';
  for (const [k, v] of byThread) {
    if (v.reduce((a, b) => a + b, 0) > tasks.reduce((a, b) => a + b, 0)) {
      tasks = v;
      cpu = cpuByThread.get(k);
      mainKey = k;
    }
  }
  // where the main thread's time goes: the timeline events inside its tasks, by name
  const byName = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number' || `${e.pid}:${e.tid}` !== mainKey) continue;
    if (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') continue;
    byName.set(e.name, (byName.get(e.name) ?? 0) + (typeof e.tdur === 'number' ? e.tdur : e.dur) / 1000);
  }
  const costs = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 8);
  tasks = [...tasks].sort((a, b) => b - a);
  cpu = cpu.filter((x) => !Number.isNaN(x)).sort((a, b) => b - a);
  const total = tasks.reduce((a, b) => a + b, 0);
  return {
    stats,
    count: tasks.length,
    max: tasks[0] ?? NaN,
    top: tasks.slice(0, 5),
    p99: tasks[Math.floor(tasks.length * 0.01)] ?? NaN,
    over16: tasks.filter((d) => d > 16).length,
    busy: total / (SECONDS * 1000),
    longTasks,
    cpuMax: cpu[0] ?? NaN,
    cpuOver16: cpu.filter((d) => d > 16).length,
    cpuTop: cpu.slice(0, 5),
    cpuP99: cpu[Math.floor(cpu.length * 0.01)] ?? NaN,
    costs,
  };
}

async function main() {
  console.log(`machine: ${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} (timings scale with other work on the machine)`);
  const size = sizeReport();
  console.log(`client size: ${size.raw} B raw, ${size.gz} B gzip (${(size.gz / 1024).toFixed(1)} KiB)`);
  for (const r of size.rows) console.log(r);

  const img = new ModbusImage({ size: 200 });
  const device = await startTcpDevice(img);
  const korvane = await startKorvane({ dist: DIST });
  const browser = await launchBrowser();
  try {
    const page = browser.page;
    const cdp = await browser.context.newCDPSession(page);
    const fr = await firstRender(page, cdp, korvane.base);
    console.log(
      `first-contentful-paint over ${LOADS} cold loads: median ${median(fr.fcps).toFixed(1)} ms, max ${Math.max(...fr.fcps).toFixed(1)} ms ` +
        `(each: ${fr.fcps.map((x) => x.toFixed(0)).join(', ')}); DOMContentLoaded median ${median(fr.dcls).toFixed(1)} ms; ` +
        `app rendered (frame after the first render) median ${median(fr.apps).toFixed(1)} ms; ` +
        `warm-up load (browser just started, not counted): ${fr.warmUp.toFixed(0)} ms`,
    );
    const tr = await pollingTrace(page, cdp, korvane.base, device.port, img);
    console.log(`${VIEWS} view(s) polling 125 registers every 100 ms for ${SECONDS} s: ${tr.stats}`);
    console.log(
      `main-thread tasks: ${tr.count}, longest ${tr.max.toFixed(2)} ms, p99 ${tr.p99.toFixed(2)} ms, over 16 ms: ${tr.over16}, ` +
        `busy ${(tr.busy * 100).toFixed(1)} %; top: ${tr.top.map((x) => x.toFixed(2)).join(', ')} ms`,
    );
    console.log(
      `same tasks by thread CPU time: longest ${tr.cpuMax.toFixed(2)} ms, p99 ${tr.cpuP99.toFixed(2)} ms, over 16 ms: ${tr.cpuOver16}; top: ${tr.cpuTop.map((x) => x.toFixed(2)).join(', ')} ms`,
    );
    console.log(`main-thread CPU time by event (ms, nested events counted in each): ${tr.costs.map(([n, ms]) => `${n} ${ms.toFixed(0)}`).join(', ')}`);
    console.log(`longtask entries (>50 ms) seen by the page: ${tr.longTasks.length}`);
  } finally {
    await browser.close();
    await device.stop();
    // last: it throws when korvane ended badly or printed a fault on stderr
    await korvane.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
