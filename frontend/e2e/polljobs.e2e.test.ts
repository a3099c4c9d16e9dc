// Poll views as jobs in the real korvane: a started view is a job that polls in korvane, its
// values reach the page over /api/live, it goes on after the page is closed, a new page lists
// it and follows it again, Stop stops it, and its history downloads as CSV.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { ModbusImage, startRtuDevice, startTcpDevice } from './support/fake-modbus.mjs';
import { startKorvane, startPtyPair } from './support/processes.mjs';
import { launchBrowser, openFreshClient } from './support/browser.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const DIST = path.join(ROOT, 'dist');

interface Job {
  id: number;
  name: string;
  port?: number;
  address: number;
  count: number;
  interval_ms: number;
  running: boolean;
  polls: number;
  rows: { address: number; format: string; name: string; factor: number }[];
}

let korvane: Awaited<ReturnType<typeof startKorvane>>;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let img: ModbusImage;
let device: Awaited<ReturnType<typeof startTcpDevice>>;

beforeAll(async () => {
  korvane = await startKorvane({ dist: DIST });
  browser = await launchBrowser();
  img = new ModbusImage({ holding: { 10: 100, 11: 200 } });
  device = await startTcpDevice(img);
});

afterAll(async () => {
  await browser?.close();
  await device?.stop();
  await korvane?.stop();
});

async function api<T>(method: string, route: string, body?: unknown): Promise<T> {
  const r = await fetch(korvane.base + route, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await r.json()) as T;
}
const jobs = async () => (await api<{ polls: Job[] }>('GET', '/api/polls')).polls;
const job = async (id: number) => (await api<{ poll: Job }>('GET', `/api/polls/${id}`)).poll;

/** The value shown in the first row of a view's table. */
const firstValue = (p: Page, sfx = '') => p.locator(`#result-table${sfx} tbody tr`).first().locator('td').nth(5).textContent();

async function startView(p: Page, name: string) {
  await openFreshClient(p, korvane.base);
  await p.locator('#view-name').fill(name);
  await p.locator('#f-host').fill('127.0.0.1');
  await p.locator('#f-tcpPort').fill(String(device.port));
  await p.locator('#f-connectTimeout').fill('1');
  await p.locator('#f-address').fill('10');
  await p.locator('#f-count').fill('2');
  await p.locator('#f-interval').fill('100');
  await p.locator('#poll-toggle').click();
  await expect.poll(() => p.locator('#poll-toggle').getAttribute('aria-pressed')).toBe('true');
  let made: Job | undefined;
  await expect.poll(async () => (made = (await jobs()).find((j) => j.name === name && j.running))).toBeTruthy();
  return made!;
}

describe('poll jobs', () => {
  it('starting a view makes a job whose values arrive over /api/live; it outlives the page, a new page follows it, Stop stops it', async () => {
    const page = await browser.context.newPage();
    const reads: string[] = [];
    page.on('request', (r) => r.url().includes('/api/read_') && reads.push(r.url()));
    const sockets: string[] = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    const made = await startView(page, 'Boiler');
    expect(made).toMatchObject({ port: device.port, address: 10, count: 2, interval_ms: 100, running: true });
    for (const v of [111, 150]) {
      img.holding[10] = v;
      await expect.poll(() => firstValue(page)).toBe(String(v));
    }
    // the values came over the live connection, not from reads of the page
    expect(reads).toEqual([]);
    expect(sockets.some((u) => u.endsWith('/api/live'))).toBe(true);
    await expect.poll(async () => page.locator(`#jobs-table tr[data-job="${made.id}"]`).count()).toBe(1);

    await page.close();
    const after = img.requests.length;
    await expect.poll(() => img.requests.length - after).toBeGreaterThan(5);
    expect((await job(made.id)).running).toBe(true);

    // a new tab takes the last saved workspace: its view follows the same job again
    const again = await browser.context.newPage();
    await again.goto(korvane.base + '/');
    await expect.poll(() => again.locator('#poll-toggle').getAttribute('aria-pressed')).toBe('true');
    expect(await again.locator(`#jobs-table tr[data-job="${made.id}"]`).textContent()).toContain('Boiler');
    img.holding[10] = 222;
    await expect.poll(() => firstValue(again)).toBe('222');
    expect((await jobs()).filter((j) => j.name === 'Boiler').length).toBe(1);

    // a tab with nothing stored still lists the running job
    const fresh = await browser.context.newPage();
    await openFreshClient(fresh, korvane.base);
    await expect.poll(() => fresh.locator(`#jobs-table tr[data-job="${made.id}"]`).count()).toBe(1);
    await fresh.close();

    await again.locator('#poll-toggle').click();
    await expect.poll(async () => (await job(made.id)).running).toBe(false);
    await expect.poll(() => again.locator(`#jobs-table tr[data-job="${made.id}"]`).count()).toBe(0);
    const stopped = (await job(made.id)).polls;
    await new Promise((r) => setTimeout(r, 500));
    expect((await job(made.id)).polls - stopped).toBeLessThanOrEqual(1);
    await again.close();
  });

  it('lists a job started elsewhere at once and drops it when stopped elsewhere', async () => {
    const page = await browser.context.newPage();
    await openFreshClient(page, korvane.base);
    const { poll } = await api<{ poll: Job }>('POST', '/api/polls', { name: 'API client', host: '127.0.0.1', port: device.port, address: 11, count: 1, interval_ms: 500 });
    const row = page.locator(`#jobs-table tr[data-job="${poll.id}"]`);
    await expect.poll(() => row.count()).toBe(1);
    expect(await row.textContent()).toContain('API client');
    await api('POST', `/api/polls/${poll.id}/stop`, {});
    await expect.poll(() => row.count()).toBe(0);
    // and started again, from the list's own Stop this time
    await api('POST', `/api/polls/${poll.id}/start`, {});
    await expect.poll(() => row.count()).toBe(1);
    await row.locator('button').click();
    await expect.poll(async () => (await job(poll.id)).running).toBe(false);
    await page.close();
  });

  it('makes the job of a saved polling view again when korvane no longer has it', async () => {
    const page = await browser.context.newPage();
    await page.goto(korvane.base + '/api/healthz');
    const view = { id: 1, name: 'Restored', host: '127.0.0.1', tcpPort: String(device.port), address: '10', count: '2', interval: '200', job: 987654, polling: true };
    await page.evaluate((w) => {
      sessionStorage.clear();
      localStorage.setItem('korvane.workspace.v2', JSON.stringify(w));
    }, { lang: 'ru', views: [view] });
    await page.goto(korvane.base + '/');
    let made: Job | undefined;
    await expect.poll(async () => (made = (await jobs()).find((j) => j.name === 'Restored' && j.running))).toBeTruthy();
    expect(made).toMatchObject({ address: 10, count: 2, interval_ms: 200 });
    img.holding[10] = 333;
    await expect.poll(() => firstValue(page)).toBe('333');
    await page.locator('#poll-toggle').click();
    await expect.poll(async () => (await job(made!.id)).running).toBe(false);
    await page.close();
  });

  it('downloads the history of a chosen range as CSV, one line per sample, named and scaled as the view shows it', async () => {
    const page = await browser.context.newPage();
    const made = await startView(page, 'Flow meter');
    await page.locator('#result-table tbody tr').nth(1).waitFor();
    // the row's name and scale become the job's (its CSV columns are decoded by korvane)
    await page.getByLabel('Имя 11', { exact: true }).fill('Flow');
    await page.getByLabel('Имя 11', { exact: true }).press('Tab');
    await expect.poll(async () => (await job(made.id)).rows.find((r) => r.address === 11)?.name).toBe('Flow');
    img.holding[11] = 7;
    await expect.poll(async () => (await job(made.id)).polls).toBeGreaterThan(10);
    await page.locator('#poll-toggle').click();
    await expect.poll(async () => (await job(made.id)).running).toBe(false);

    await page.locator('#history-range').selectOption({ label: '10 мин' });
    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('#history-csv').click()]);
    const lines = fs.readFileSync((await dl.path())!, 'utf8').replace(/^\uFEFF/, '').trimEnd().split('\r\n');
    expect(lines[0]).toBe('local time,UTC,10,Flow,error');
    const to = new Date();
    const history = await api<{ samples: { ok: boolean; registers: number[] }[] }>(
      'GET',
      `/api/polls/${made.id}/history?from=${new Date(to.getTime() - 600_000).toISOString()}&to=${to.toISOString()}&max_points=10000`,
    );
    expect(lines.length - 1).toBe(history.samples.length);
    expect(history.samples.length).toBeGreaterThan(10);
    const last = lines[lines.length - 1].split(',');
    expect(last.slice(2)).toEqual([String(history.samples.at(-1)!.registers[0]), '7', '']);
    await page.close();
  });
});

describe('poll jobs on serial lines', () => {
  const ptys: Awaited<ReturnType<typeof startPtyPair>>[] = [];
  const slaves: (ReturnType<typeof startRtuDevice> | null)[] = [];
  afterAll(async () => {
    for (const sl of slaves) sl?.stop();
    for (const port of ptys.map((p) => p.b)) await api('POST', '/api/rtu/disconnect', { port }).catch(() => {});
    for (const p of ptys) await p.stop();
  });

  it('polls each view\'s own line; a line closed by a time-out is opened again by its job once the device answers', async () => {
    const imgs = [new ModbusImage({ holding: { 0: 11 } }), new ModbusImage({ holding: { 0: 22 } })];
    for (const img of imgs) {
      const pty = await startPtyPair();
      ptys.push(pty);
      slaves.push(startRtuDevice(img, pty.a, 1));
    }
    const page = await browser.context.newPage();
    await openFreshClient(page, korvane.base);
    await page.locator('.segmented label', { hasText: 'Modbus RTU' }).click();
    await page.locator('#view-add').click();
    for (const [i, sfx] of ['', '-2'].entries()) {
      await page.locator(`#f-serialPort${sfx}`).fill(ptys[i].b);
      await page.locator(`#f-lineTimeout${sfx}`).fill('0.5');
      await page.locator(`#rtu-connect${sfx}`).click();
      await expect.poll(() => page.locator(`#rtu-status${sfx}`).getAttribute('data-state')).toBe('connected');
    }
    const lines = await api<{ lines: { port: string; connected: boolean }[] }>('GET', '/api/rtu/lines');
    expect(lines.lines.filter((l) => l.connected).map((l) => l.port).sort()).toEqual(ptys.map((p) => p.b).sort());

    for (const sfx of ['', '-2']) {
      await page.locator(`#f-count${sfx}`).fill('1');
      await page.locator(`#f-interval${sfx}`).fill('100');
      await page.locator(`#poll-toggle${sfx}`).click();
    }
    await expect.poll(() => firstValue(page)).toBe('11');
    await expect.poll(() => firstValue(page, '-2')).toBe('22');
    const rtuJobs = (await jobs()).filter((j) => j.running) as (Job & { rtu?: { port: string } })[];
    expect(rtuJobs.map((j) => j.rtu?.port).sort()).toEqual(ptys.map((p) => p.b).sort());

    // the first device falls silent: its view shows the time-out, the other line goes on
    slaves[0]!.stop();
    slaves[0] = null;
    await expect.poll(() => page.locator('#read-banner .err-code').textContent()).toBe('TIMEOUT_ERROR');
    imgs[1].holding[0] = 23;
    await expect.poll(() => firstValue(page, '-2')).toBe('23');
    // it answers again: the job opens its line again and the values come back
    imgs[0].holding[0] = 12;
    slaves[0] = startRtuDevice(imgs[0], ptys[0].a, 1);
    await expect.poll(() => firstValue(page), { timeout: 15000 }).toBe('12');
    await expect.poll(() => page.locator('#rtu-status').getAttribute('data-state'), { timeout: 10000 }).toBe('connected');

    await page.keyboard.press('Escape');
    await expect.poll(async () => (await jobs()).filter((j) => j.running).length).toBe(0);
    await page.close();
  });
});
