// The page's main thread while it follows several busy jobs: one page whose views follow
// --jobs (ids of running jobs of 125 registers at 10 Hz, say), each view trending four rows.
// Over --seconds it records main-thread tasks from a Chromium trace (RunTask events of the
// page's renderer main thread) and the page's own 'longtask' entries, and prints the longest
// task and the 99th percentile.
//
// Usage: node bench/web/main-thread.mjs [--seconds 60] [--url http://127.0.0.1:8000 --jobs 1,2,3,4] [--profile]
// Without --url it starts build/korvane (KORVANE_BIN) and a fake device whose 125 registers
// change all the time, and makes four jobs of 125 registers every 100 ms on it.

import os from 'node:os';
import { api, arg, korvaneOf, ModbusImage, percentile, startChromium, startTcpDevice } from './common.mjs';

const SECONDS = Number(arg('seconds', '60'));
const korvane = await korvaneOf(arg('url'));
let fake = null;
let churn = null;
let made = [];
let ids = (arg('jobs', '') || '').split(',').filter(Boolean).map(Number);
if (!ids.length) {
  const img = new ModbusImage({ size: 200 });
  fake = await startTcpDevice(img);
  let tick = 0;
  churn = setInterval(() => {
    tick++;
    for (let i = 0; i < 125; i++) img.holding[i] = (i * 37 + tick * 101) & 0xffff;
  }, 50);
  for (let i = 1; i <= 4; i++) {
    const { poll } = await api(korvane.base, 'POST', '/api/polls', { name: `main thread ${i}`, host: '127.0.0.1', port: fake.port, address: 0, count: 125, interval_ms: 100, keep_alive: true });
    made.push(poll.id);
  }
  ids = made;
}

const chromium = await startChromium();
try {
  // one view per job, following it as a restored workspace does, each trending four rows
  const views = [];
  for (const [i, id] of ids.entries()) {
    const { poll } = await api(korvane.base, 'GET', `/api/polls/${id}`);
    views.push({
      id: i + 1,
      name: poll.name.slice(0, 40),
      host: poll.host ?? '127.0.0.1',
      tcpPort: String(poll.port ?? 502),
      unit: String(poll.unit ?? 1),
      fn: { read_holding: 'holding', read_input: 'input', read_coils: 'coils', read_discrete: 'discrete' }[poll.function],
      address: String(poll.address),
      count: String(poll.count),
      interval: String(poll.interval_ms),
      trend: [0, 1, 2, 3].map((k) => poll.address + k).filter((a) => a < poll.address + poll.count),
      job: id,
      polling: true,
    });
  }
  const page = chromium.context.pages()[0] ?? (await chromium.context.newPage());
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(korvane.base + '/api/healthz');
  await page.evaluate((w) => {
    sessionStorage.clear();
    localStorage.setItem('korvane.workspace.v2', JSON.stringify(w));
  }, { lang: 'ru', views });
  await page.goto(korvane.base + '/');
  await page.locator('#h-device').waitFor();
  await page.locator('#read-meta').waitFor({ timeout: 20000 });

  const cdp = await chromium.context.newCDPSession(page);
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
  });
  // --profile: where the page's script time goes, by function (self time), printed at the end
  const profiling = process.argv.includes('--profile');
  if (profiling) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const complete = new Promise((res) => cdp.once('Tracing.tracingComplete', res));
  await cdp.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: ['toplevel', '__metadata'] } });
  const before = await page.locator('.view-stats').allTextContents();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const after = await page.locator('.view-stats').allTextContents();
  const profile = profiling ? (await cdp.send('Profiler.stop')).profile : null;
  await cdp.send('Tracing.end');
  await Promise.race([complete, new Promise((r) => setTimeout(r, 30000))]);
  const longTasks = await page.evaluate(() => window.__longTasks);

  // the renderer main threads; the busiest is the page's
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number' || !(e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask')) continue;
    const k = `${e.pid}:${e.tid}`;
    if (!mains.has(k)) continue;
    if (!byThread.has(k)) byThread.set(k, []);
    byThread.get(k).push(e);
  }
  let outer = [];
  for (const evs of byThread.values()) {
    // nested task events: keep the outermost
    evs.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const top = [];
    let end = -Infinity;
    for (const e of evs) {
      if (e.ts >= end) top.push(e);
      end = Math.max(end, e.ts + e.dur);
    }
    if (top.reduce((a, e) => a + e.dur, 0) > outer.reduce((a, e) => a + e.dur, 0)) outer = top;
  }
  // wall time counts the time the thread sat preempted by other processes; thread time is the
  // CPU the task itself used
  const tasks = outer.map((e) => e.dur / 1000).sort((a, b) => a - b);
  const cpu = outer.filter((e) => typeof e.tdur === 'number').map((e) => e.tdur / 1000).sort((a, b) => a - b);
  const samples = (texts) => texts.map((t) => Number(t.match(/\d+/)?.[0] ?? 0));
  const got = samples(after).map((n, i) => n - samples(before)[i]);
  console.log(`page following jobs ${ids.join(', ')} for ${SECONDS} s; samples shown per view: ${got.join(', ')}`);
  console.log(
    `main-thread tasks: ${tasks.length}, longest ${tasks.at(-1)?.toFixed(2)} ms, p99 ${percentile(tasks, 0.99)?.toFixed(2)} ms, ` +
      `over 16 ms: ${tasks.filter((d) => d > 16).length}, over 50 ms: ${tasks.filter((d) => d > 50).length} (targets: none over 50 ms, p99 under 16 ms)`,
  );
  console.log(
    `same tasks by thread CPU time: longest ${cpu.at(-1)?.toFixed(2)} ms, p99 ${percentile(cpu, 0.99)?.toFixed(2)} ms, over 16 ms: ${cpu.filter((d) => d > 16).length}, ` +
      `over 50 ms: ${cpu.filter((d) => d > 50).length}; main thread busy ${((100 * cpu.reduce((a, b) => a + b, 0)) / (SECONDS * 1000)).toFixed(1)} % of one core`,
  );
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} on ${os.cpus().length} cores (wall times grow with other work on the machine)`);
  if (profile) {
    const self = new Map();
    const dt = new Map();
    profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000));
    for (const n of profile.nodes) {
      const f = n.callFrame;
      const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
      self.set(key, (self.get(key) ?? 0) + (dt.get(n.id) ?? 0));
    }
    console.log('script self time by function (ms):');
    for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${v.toFixed(0).padStart(7)}  ${k}`);
  }
  console.log(`longtask entries (over 50 ms) seen by the page: ${longTasks.length}${longTasks.length ? ', longest ' + Math.max(...longTasks).toFixed(1) + ' ms' : ''}`);
} finally {
  await chromium.close();
  clearInterval(churn);
  for (const id of made) await api(korvane.base, 'DELETE', `/api/polls/${id}`).catch(() => {});
  await fake?.stop();
  await korvane.stop();
}
