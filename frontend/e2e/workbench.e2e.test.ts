// The commissioning tools that need the write, identification, scan and traffic routes:
// coil toggling, typed writes over several registers read back, the traffic monitor and
// the unit scan, each driven in the browser against the real korvane. A korvane without
// a route skips its case, naming the route; under CI=true that case fails instead.

import { afterAll, beforeAll, describe, expect, it, type TestContext } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page, Request } from 'playwright-core';
import { ModbusImage, startRtuDevice, startTcpDevice } from './support/fake-modbus.mjs';
import { startKorvane, startPtyPair } from './support/processes.mjs';
import { launchBrowser, openFreshClient } from './support/browser.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const DIST = path.join(ROOT, 'dist');
const OUT = path.join(ROOT, 'test-output');

let korvane: Awaited<ReturnType<typeof startKorvane>>;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
let img: ModbusImage;
let device: Awaited<ReturnType<typeof startTcpDevice>>;
/** Answers units 3 and 40 only. */
let gateway: Awaited<ReturnType<typeof startTcpDevice>>;

beforeAll(async () => {
  korvane = await startKorvane({ dist: DIST });
  browser = await launchBrowser();
  page = browser.page;
  // The pages' time runs as usual; a case may move it on at once to see what the page's timers do.
  await browser.context.clock.install();
  img = new ModbusImage({ holding: { 0: 0x1234 }, coils: { 0: true, 2: true } });
  device = await startTcpDevice(img);
  gateway = await startTcpDevice(new ModbusImage({ holding: { 0: 1 } }), { units: [3, 40] });
});

afterAll(async () => {
  await browser?.close();
  await gateway?.stop();
  await device?.stop();
  await korvane?.stop();
});

/** Why a case cannot run on this korvane: the route it needs is missing; null when it is there. */
async function missing(method: 'GET' | 'POST', route: string): Promise<string | null> {
  const res = await fetch(korvane.base + route, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: method === 'POST' ? '{}' : undefined,
  });
  await res.text();
  return res.status === 404 || res.status === 405 ? `this korvane has no ${method} ${route.split('?')[0]} (HTTP ${res.status})` : null;
}

/** Skips a case naming why; under CI=true, where every case must run, fails it instead. */
function skipOrFail(ctx: TestContext, why: string): never {
  if (process.env.CI === 'true') throw new Error(`${why}; CI=true allows no skipped case`);
  return ctx.skip(why);
}

async function tcpClient(p: Page = page, port = device.port) {
  await openFreshClient(p, korvane.base);
  await p.locator('#f-host').fill('127.0.0.1');
  await p.locator('#f-tcpPort').fill(String(port));
  await p.locator('#f-connectTimeout').fill('1');
}

async function readOnce(p: Page, fn: string, address: string, count: string) {
  await p.locator('#f-fn').selectOption(fn);
  await p.locator('#f-address').fill(address);
  await p.locator('#f-count').fill(count);
  await p.locator('#read-once').click();
  // only the rows in view are in the document
  await p.locator('#result-table tbody tr:not(.spacer)').nth(Math.min(Number(count), 10) - 1).waitFor();
}

describe('writes', () => {
  it('toggles a coil with a click and writes several coils, the table showing the device', async (ctx) => {
    const why = (await missing('POST', '/api/write_coil_single')) ?? (await missing('POST', '/api/write_coils'));
    if (why) return skipOrFail(ctx, why);
    await tcpClient();
    await readOnce(page, 'coils', '0', '8');
    expect(await page.locator('#coil-1').textContent()).toBe('ВЫКЛ');
    await page.locator('#coil-1').click();
    await expect.poll(() => img.coils[1]).toBe(1);
    await expect.poll(() => page.locator('#coil-1').getAttribute('aria-pressed')).toBe('true');
    await expect.poll(() => page.locator('#write-banner').textContent()).toContain('Катушка 1: ВКЛ');
    await page.locator('#coil-0').click();
    await expect.poll(() => img.coils[0]).toBe(0);

    await page.locator('#f-writeAddress').fill('4');
    await page.locator('#f-writeBits').fill('1 1 0 1');
    await page.locator('#write-coils-btn').click();
    // the banner still holds the toggle's answer until this write's answer replaces it
    await expect.poll(() => page.locator('#write-banner').textContent()).toContain('Записано катушек: 4 с адреса 4 · прочитано обратно: 1 1 0 1');
    expect([...img.coils.slice(4, 8)]).toEqual([1, 1, 0, 1]);
    await expect.poll(() => page.locator('#coil-7').getAttribute('aria-pressed')).toBe('true');
    await page.screenshot({ path: path.join(OUT, 'coils-write.png'), fullPage: true });

    // a list that cannot be read is marked at its field
    await page.locator('#f-writeBits').fill('1 0 x');
    await page.locator('#write-coils-btn').click();
    await page.locator('#e-writeBits').waitFor();
  });

  it('writes typed values over several registers with function 16 and shows them read back beside the row', async (ctx) => {
    const why = await missing('POST', '/api/write_holding_multiple');
    if (why) return skipOrFail(ctx, why);
    await tcpClient();
    await readOnce(page, 'holding', '0', '14');
    const cases: [number, string, string | undefined, string, number[], string][] = [
      [2, 'f32', 'ABCD', '-2.5', [0xc020, 0x0000], '-2.5'],
      [4, 'i32', 'CDAB', '-100000', [0x7960, 0xfffe], '-100000'],
      [6, 'u32', 'ABCD', '4000000000', [0xee6b, 0x2800], '4000000000'],
      [8, 'f64', 'DCBA', '0.1', [0x9a99, 0x9999, 0x9999, 0xb93f], '0.1'],
      [12, 's16', undefined, '-7', [0xfff9], '-7'],
    ];
    for (const [a, format, order, typed, words, shown] of cases) {
      await page.getByLabel(`Формат ${a}`, { exact: true }).selectOption(format);
      if (order) await page.getByLabel(`Порядок ${a}`, { exact: true }).selectOption(order);
      await page.locator('#f-writeAddress').fill(String(a));
      await page.locator('#f-writeValue').fill(typed);
      await page.locator('#write-btn').click();
      await expect.poll(() => page.locator('#write-banner').textContent(), { message: `${format} ${typed}` }).toContain(`прочитано обратно: ${shown}`);
      expect([...img.holding.slice(a, a + words.length)], `${format} ${typed}`).toEqual(words);
      await expect.poll(() => page.locator(`.read-back[data-address="${a}"]`).textContent()).toContain(shown);
    }
    // 16-bit forms still go with function 06, wider ones with 16
    expect(img.requests.filter((r) => r.fc === 16).map((r) => r.address)).toEqual([2, 4, 6, 8]);
    expect(img.requests.some((r) => r.fc === 6 && r.address === 12)).toBe(true);

    // text in the row's register (two characters)
    await page.getByLabel('Формат 0', { exact: true }).selectOption('ascii');
    await page.locator('#f-writeAddress').fill('0');
    await page.locator('#f-writeValue').fill('OK');
    await page.locator('#write-btn').click();
    await expect.poll(() => page.locator('#write-banner').textContent()).toContain('прочитано обратно: OK');

    // a list of raw registers
    await page.locator('#f-writeAddress').fill('30');
    await page.locator('#f-writeList').fill('1, 0x20 -1');
    await page.locator('#write-list-btn').click();
    await expect.poll(() => page.locator('#write-banner').textContent()).toContain('прочитано обратно: 0x0001 0020 FFFF');
    expect([...img.holding.slice(30, 33)]).toEqual([1, 0x20, 0xffff]);
    await page.screenshot({ path: path.join(OUT, 'registers-write16.png'), fullPage: true });

    // a value the format cannot hold is stopped at its field; nothing is sent
    const sent = img.requests.length;
    await page.locator('#f-writeAddress').fill('2');
    await page.locator('#f-writeValue').fill('1e40');
    await page.locator('#write-btn').click();
    expect(await page.locator('#e-writeValue').textContent()).toContain('float32');
    expect(img.requests.length).toBe(sent);
  });
});

describe('traffic monitor', () => {
  it('shows the frames of reads decoded, filters them, pauses and exports them', async (ctx) => {
    const why = await missing('GET', '/api/traffic?after=0&limit=1');
    if (why) return skipOrFail(ctx, why);
    await tcpClient();
    await page.locator('#traffic summary').click();
    await readOnce(page, 'holding', '0', '4');
    const rows = page.locator('#traffic-table tbody tr:not(.spacer):not(.traffic-gap)');
    await expect.poll(async () => (await rows.allTextContents()).join('\n')).toContain('03 Read Holding Registers');
    const texts = (await rows.allTextContents()).join('\n');
    expect(texts).toContain(`127.0.0.1:${device.port}`);
    expect(texts).toMatch(/→ tx/);
    expect(texts).toMatch(/← rx/);

    // an exception answer is named
    img.failAt.add(90);
    await page.locator('#f-address').fill('90');
    await page.locator('#f-count').fill('1');
    await page.locator('#read-once').click();
    await expect.poll(async () => (await rows.allTextContents()).join('\n')).toContain('2 illegal data address');
    img.failAt.delete(90);

    // another unit: nothing of this device's unit 1 stays
    await page.locator('#traffic-unit').fill('9');
    await expect.poll(() => page.locator('#traffic-table tbody tr[data-seq]').evaluateAll((trs) => trs.filter((tr) => /\b03 Read/.test(tr.textContent ?? '')).length)).toBe(0);
    await page.locator('#traffic-unit').fill('1');
    await expect.poll(() => rows.count()).toBeGreaterThan(0);

    // paused: new frames wait. Once this read's answer is in, its frames are on the server;
    // the page's clock then moves past several poll periods at once, so a monitor still
    // polling would have asked for them. A request of the page's own, sent after, marks
    // the point by which such an ask would have been seen.
    let asks = 0;
    const countAsk = (r: Request) => void (r.url().includes('/api/traffic') && asks++);
    page.on('request', countAsk);
    try {
      await page.locator('#traffic-pause').click();
      // the poller stops once the pause is painted (effects run after the next frame)
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      const before = await page.locator('#traffic-count').textContent();
      await page.locator('#f-address').fill('0');
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/read_holding'));
      await page.locator('#read-once').click();
      await answered;
      const asksBefore = asks;
      await page.clock.runFor(3_000);
      await page.evaluate(() => fetch('/api/healthz').then((r) => r.text()));
      expect(asks, 'traffic asked for while paused').toBe(asksBefore);
      expect((await page.locator('#traffic-count').textContent())?.replace(/ ·.*/, '')).toBe(before?.replace(/ ·.*/, ''));
      await page.locator('#traffic-pause').click();
      await expect.poll(() => page.locator('#traffic-count').textContent()).not.toBe(before);
    } finally {
      page.off('request', countAsk);
    }

    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#traffic-export').click()]);
    const csv = fs.readFileSync((await download.path())!, 'utf8');
    expect(csv.split('\r\n')[0]).toBe('\uFEFFseq,Время,Линия,Unit,Напр.,Байты,Функция,Исключение,Примечание');
    expect(csv).toMatch(/,tx,[0-9A-F]{2} [0-9A-F]{2} 00 00 00 06 01 03 00 00 00 01,03 Read Holding Registers,/i);
    await page.screenshot({ path: path.join(OUT, 'traffic.png'), fullPage: true });
  });
});

describe('unit scan', () => {
  it('scans units in chunks with progress, stops when asked, and identifies a unit found', async (ctx) => {
    const why = (await missing('POST', '/api/scan')) ?? (await missing('POST', '/api/read_device_id'));
    if (why) return skipOrFail(ctx, why);
    await tcpClient(page, gateway.port);
    await page.locator('#scan summary').click();
    await page.locator('#scan-first').fill('1');
    await page.locator('#scan-last').fill('64');
    await page.locator('#scan-timeout').fill('0.05');
    await page.locator('#scan-start').click();
    // progress moves chunk by chunk: 32 of 64 shows before the end
    await expect.poll(() => page.locator('#scan-progress').textContent()).toContain('Проверено 32 из 64');
    await expect.poll(() => page.locator('#scan-progress').textContent(), { timeout: 30_000 }).toContain('Проверено 64 из 64');
    expect(await page.locator('#scan-hits tr').evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-unit')))).toEqual(['3', '40']);
    expect(await page.locator('#scan-hits').textContent()).toContain('данные');
    await page.screenshot({ path: path.join(OUT, 'scan.png'), fullPage: true });

    await page.locator('#identify-3').click();
    await expect.poll(() => page.locator('#device-id').textContent()).toContain('Korvane Test Works');
    expect(await page.locator('#device-id').textContent()).toContain('VendorName');
    await page.screenshot({ path: path.join(OUT, 'scan-identify.png'), fullPage: true });

    // a long scan stops between chunks
    await page.locator('#scan-last').fill('247');
    await page.locator('#scan-start').click();
    await expect.poll(() => page.locator('#scan-progress').textContent()).toContain('Проверено 32 из 247');
    await page.locator('#scan-stop').click();
    await expect.poll(() => page.locator('#scan-progress').textContent(), { timeout: 20_000 }).toMatch(/Остановлено: проверено (32|64) из 247/);

    // "use" puts the unit into the view
    await page.locator('#scan-hits tr[data-unit="40"] button', { hasText: 'Выбрать' }).click();
    expect(await page.locator('#f-unit').inputValue()).toBe('40');
  });

  it('scans the serial line and, for unknown settings, each speed in turn', async (ctx) => {
    const why = await missing('POST', '/api/rtu/scan');
    if (why) return skipOrFail(ctx, why);
    const pty = await startPtyPair();
    const slave = startRtuDevice(new ModbusImage({ holding: { 0: 5 } }), pty.a, 7);
    try {
      await tcpClient();
      await page.locator('.segmented label', { hasText: 'Modbus RTU' }).click();
      await page.locator('#f-serialPort').fill(pty.b);
      await page.locator('#f-lineTimeout').fill('0.5');
      await page.locator('#rtu-connect').click();
      await expect.poll(() => page.locator('#rtu-status').getAttribute('data-state')).toBe('connected');
      await page.locator('#scan summary').click();
      await page.locator('#scan-first').fill('1');
      await page.locator('#scan-last').fill('10');
      await page.locator('#scan-timeout').fill('0.1');
      await page.locator('#scan-start').click();
      await expect.poll(() => page.locator('#scan-progress').textContent(), { timeout: 20_000 }).toContain('Проверено 10 из 10');
      expect(await page.locator('#scan-hits tr').evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-unit')))).toEqual(['7']);

      // a pty takes any speed but refuses parity: those settings are reported, the others scanned
      await page.locator('#scan-first').fill('6');
      await page.locator('#scan-last').fill('8');
      await page.locator('#sweep-start').click();
      await expect.poll(() => page.locator('#sweep-results li.hit').count(), { timeout: 30_000 }).toBeGreaterThan(0);
      expect(await page.locator('#sweep-results li.hit').first().textContent()).toContain('ответили unit 7');
      await page.locator('#scan-stop').click();
      await expect.poll(() => page.locator('#scan-progress').textContent(), { timeout: 30_000 }).toContain('Остановлено');
      await page.screenshot({ path: path.join(OUT, 'scan-sweep.png'), fullPage: true });
    } finally {
      slave.stop();
      await fetch(korvane.base + '/api/rtu/disconnect', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).catch(() => {});
      await pty.stop();
    }
  });
});

it('lays out the write, scan and traffic screens at 1280x720, 1920x1080 and 390x844', async (ctx) => {
  const why = (await missing('POST', '/api/scan')) ?? (await missing('GET', '/api/traffic?after=0&limit=1')) ?? (await missing('POST', '/api/write_coils'));
  if (why) return skipOrFail(ctx, why);
  for (const size of [
    { width: 1280, height: 720 },
    { width: 1920, height: 1080 },
    { width: 390, height: 844 },
  ]) {
    const p = await browser.context.newPage();
    const tag = `${size.width}x${size.height}`;
    try {
      await p.setViewportSize(size);
      await tcpClient(p, gateway.port);
      await p.locator('#f-unit').fill('3');
      await readOnce(p, 'coils', '0', '8');
      await p.locator('#scan summary').click();
      await p.locator('#scan-last').fill('40');
      await p.locator('#scan-timeout').fill('0.05');
      await p.locator('#scan-start').click();
      await expect.poll(() => p.locator('#scan-progress').textContent(), { timeout: 30_000 }).toContain('Проверено 40 из 40');
      await p.locator('#identify-3').click();
      await p.locator('#device-id').waitFor();
      await p.locator('#traffic summary').click();
      await expect.poll(() => p.locator('#traffic-table tbody tr[data-seq]').count()).toBeGreaterThan(0);
      expect(await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), tag).toBeLessThanOrEqual(0);
      await p.locator('#scan').scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(OUT, `screen-scan-${tag}.png`) });
      await p.locator('#traffic').scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(OUT, `screen-traffic-${tag}.png`) });
      await p.locator('#result-table').scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(OUT, `screen-coils-${tag}.png`) });
      await p.screenshot({ path: path.join(OUT, `screen-workbench-${tag}-full.png`), fullPage: true });
    } finally {
      await p.close();
    }
  }
});
