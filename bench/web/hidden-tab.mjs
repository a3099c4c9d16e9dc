// A poll view left in a background tab: the job polls in korvane, so the history holds every
// sample however much the browser throttles the hidden page. Starts a view polling every
// --interval ms, brings another tab to the front, waits --minutes, then counts the job's
// samples in the history over that time against the number asked for.
//
// Usage: node bench/web/hidden-tab.mjs [--minutes 7] [--interval 100] [--url http://127.0.0.1:8000]
//        [--device 127.0.0.1:5020]
// Without --url it starts build/korvane (KORVANE_BIN) serving frontend/dist; without --device, a
// fake Modbus TCP device on loopback.

import { api, arg, korvaneOf, ModbusImage, startChromium, startTcpDevice, waitFor } from './common.mjs';

const MINUTES = Number(arg('minutes', '7'));
const INTERVAL = Number(arg('interval', '100'));

const korvane = await korvaneOf(arg('url'));
const fake = arg('device') ? null : await startTcpDevice(new ModbusImage({ size: 200 }));
const [host, port] = arg('device', `127.0.0.1:${fake?.port}`).split(':');
const chromium = await startChromium();
let jobId = 0;
try {
  const page = chromium.context.pages()[0] ?? (await chromium.context.newPage());
  await page.goto(korvane.base + '/api/healthz');
  await page.evaluate(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  await page.goto(korvane.base + '/');
  await page.locator('#h-device').waitFor();
  const name = `hidden tab ${Date.now()}`;
  await page.locator('#view-name').fill(name);
  await page.locator('#f-host').fill(host);
  await page.locator('#f-tcpPort').fill(port);
  await page.locator('#f-address').fill('0');
  await page.locator('#f-count').fill('10');
  await page.locator('#f-interval').fill(String(INTERVAL));
  await page.locator('#poll-toggle').click();
  await waitFor(async () => {
    const { polls } = await api(korvane.base, 'GET', '/api/polls');
    jobId = polls.find((j) => j.name === name && j.running)?.id ?? 0;
    return jobId > 0;
  }, 'the view\'s job');
  await waitFor(async () => ((await page.locator('#view-stats').textContent()) ?? '').match(/\d+/)?.[0] > 0, 'the first samples in the page');

  const front = await chromium.context.newPage();
  await front.goto('about:blank');
  await front.bringToFront();
  const pageBefore = Number(((await page.locator('#view-stats').textContent()) ?? '').match(/\d+/)?.[0]);
  let hidden = await page.evaluate(() => document.visibilityState);
  // Headless Chromium keeps every tab "visible" whatever is in front. The view's page is then
  // frozen, as Chromium freezes a background tab: no timer, no script, no socket message runs
  // in it, which is harder on a page that polls than throttling is.
  const cdp = await chromium.context.newCDPSession(page);
  if (hidden === 'visible') {
    await cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
    hidden = 'visible to headless Chromium, so frozen instead';
  }
  const from = new Date();
  console.log(`job ${jobId} polling ${host}:${port} every ${INTERVAL} ms; the view's tab is ${hidden}; waiting ${MINUTES} min from ${from.toISOString()}`);
  await new Promise((r) => setTimeout(r, MINUTES * 60_000));
  const to = new Date();
  const q = new URLSearchParams({ from: from.toISOString(), to: to.toISOString(), max_points: '10000' });
  const history = await api(korvane.base, 'GET', `/api/polls/${jobId}/history?${q}`);
  if (!history.samples) throw new Error(`more than 10000 samples in ${MINUTES} min: the history answered buckets`);
  const expected = Math.round((to - from) / INTERVAL);
  const ok = history.samples.filter((s) => s.ok).length;
  await cdp.send('Page.setWebLifecycleState', { state: 'active' });
  await page.waitForTimeout(2000);
  const pageAfter = Number(((await page.locator('#view-stats').textContent()) ?? '').match(/\d+/)?.[0]);
  console.log(
    `history over ${((to - from) / 1000).toFixed(1)} s: ${history.samples.length} samples (${ok} answered) of ${expected} expected ` +
      `(${((100 * history.samples.length) / expected).toFixed(2)} %; target >= 99.5 %)`,
  );
  console.log(`samples the view counted from before it went to the background to 2 s after it came back: ${pageAfter - pageBefore} (the page is not what polls; the live connection sends what it can)`);
} finally {
  if (jobId) await api(korvane.base, 'POST', `/api/polls/${jobId}/stop`, {}).catch(() => {});
  await chromium.close();
  await fake?.stop();
  await korvane.stop();
}
