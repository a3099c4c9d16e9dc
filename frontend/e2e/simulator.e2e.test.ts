// The Simulator screen against the real korvane: devices made and changed in the screen are
// the devices korvane serves, cells write the encoded registers, generators move the values,
// faults reach a poll view, "poll this device" opens a polling view, and the workspace file
// starts the devices again.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { freePort, startKorvane } from './support/processes.mjs';
import { launchBrowser, openFreshClient } from './support/browser.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const DIST = path.join(ROOT, 'dist');

interface Device {
  id: number;
  name: string;
  transport: string;
  framing: string;
  listen: string;
  units: { unit: number }[];
  requests: number;
}

let korvane: Awaited<ReturnType<typeof startKorvane>>;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  korvane = await startKorvane({ dist: DIST });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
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
const devices = async () => (await api<{ devices: Device[] }>('GET', '/api/sim/devices')).devices;
const values = async (id: number, table: string, address: number, count: number) =>
  (await api<{ values: (number | boolean)[] }>('GET', `/api/sim/devices/${id}/units/1/${table}?address=${address}&count=${count}`)).values;

/** A device made through the API, on a free loopback port. */
async function apiDevice(name: string, framing = 'mbap'): Promise<Device> {
  const listen = `127.0.0.1:${await freePort()}`;
  return (await api<{ device: Device }>('POST', '/api/sim/devices', { name, listen, framing, units: [{ unit: 1 }] })).device;
}

/** The Simulator screen of a fresh client, with `device` opened when given. */
async function simulator(p: Page, device?: Device) {
  await openFreshClient(p, korvane.base);
  await p.locator('#sim-link').click();
  await p.locator('#h-sim-create').waitFor();
  if (device) await p.locator(`#sim-devices tr[data-sim="${device.id}"] .sim-open`).click();
}

/** The value cell of a row of the opened device's table. */
const cell = (p: Page, address: number) => p.locator(`#sim-values tr[data-address="${address}"] td.value`).textContent();

describe('the Simulator screen', () => {
  it('creates a device, writes a float32 as two registers and a coil, renames and deletes it; usable on a phone', async () => {
    const page = await browser.context.newPage();
    await simulator(page);
    const port = await freePort();
    await page.locator('#sim-name').fill('Boiler sim');
    await page.locator('#sim-listen').fill(`127.0.0.1:${port}`);
    await page.locator('#sim-units').fill('1, 2');
    await page.locator('#sim-create').click();
    let made: Device | undefined;
    await expect.poll(async () => (made = (await devices()).find((d) => d.name === 'Boiler sim'))).toBeTruthy();
    expect(made).toMatchObject({ transport: 'tcp', framing: 'mbap', listen: `127.0.0.1:${port}`, units: [{ unit: 1 }, { unit: 2 }] });
    const id = made!.id;
    await page.locator('#sim-detail').waitFor();

    // the same address again: the server's refusal shows under the form
    await page.locator('#sim-create').click();
    await expect.poll(() => page.locator('#sim-create-banner .err-code').textContent()).toBe('LISTEN_FAILED');

    await page.locator('#sim-values').getByLabel('Формат 0', { exact: true }).selectOption('f32');
    await page.locator('#sim-edit-0').fill('1e39');
    expect(await page.locator('#sim-preview-0').textContent()).toBe('вне диапазона float32');
    expect(await page.locator('#sim-write-0').isDisabled()).toBe(true);
    await page.locator('#sim-edit-0').fill('1.5');
    expect(await page.locator('#sim-preview-0').textContent()).toBe('запишет 0x3FC0 0000');
    await page.locator('#sim-edit-0').press('Enter');
    await expect.poll(() => values(id, 'holding', 0, 2)).toEqual([0x3fc0, 0]);
    await expect.poll(() => cell(page, 0)).toBe('1.5');
    // with the words swapped the same value is written the other way round
    await page.locator('#sim-values').getByLabel('Порядок 0', { exact: true }).selectOption('CDAB');
    await page.locator('#sim-edit-0').fill('-2.25');
    expect(await page.locator('#sim-preview-0').textContent()).toBe('запишет 0x0000 C010');
    await page.locator('#sim-write-0').click();
    await expect.poll(() => values(id, 'holding', 0, 2)).toEqual([0, 0xc010]);
    // a row with a factor is typed in engineering units and stored as the raw register
    const factor = page.locator('#sim-values').getByLabel('Множитель 5', { exact: true });
    await factor.fill('0.1');
    await factor.press('Tab');
    await page.locator('#sim-edit-5').fill('12.5');
    expect(await page.locator('#sim-preview-5').textContent()).toBe('запишет 0x007D');
    await page.locator('#sim-write-5').click();
    await expect.poll(() => values(id, 'holding', 5, 1)).toEqual([125]);
    await expect.poll(() => cell(page, 5)).toBe('12.5');

    await page.locator('#sim-table').selectOption('coils');
    const coil = page.locator('#sim-values tr[data-address="3"] button');
    expect(await coil.getAttribute('aria-pressed')).toBe('false');
    await coil.click();
    await expect.poll(() => values(id, 'coils', 3, 1)).toEqual([true]);
    await expect.poll(() => coil.getAttribute('aria-pressed')).toBe('true');

    // the page never scrolls sideways: wide tables scroll inside their frame
    for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 720 }]) {
      await page.setViewportSize(size);
      expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(size.width);
      await page.screenshot({ path: path.join(ROOT, 'test-output', `screen-sim-${size.width}x${size.height}.png`), fullPage: true });
    }

    const row = page.locator(`#sim-devices tr[data-sim="${id}"]`);
    await row.locator('.sim-rename').fill('Boiler 2');
    await row.locator('.sim-rename').press('Enter');
    await expect.poll(async () => (await devices()).find((d) => d.id === id)?.name).toBe('Boiler 2');
    await row.locator('.sim-delete').click();
    await row.locator('.sim-delete-no').click();
    expect((await devices()).some((d) => d.id === id)).toBe(true);
    await row.locator('.sim-delete').click();
    await row.locator('.sim-delete-yes').click();
    await expect.poll(async () => (await devices()).some((d) => d.id === id)).toBe(false);
    await expect.poll(() => row.count()).toBe(0);
    await page.close();
  });

  it('adds a generator whose values move in the table; a rejected field shows beside the field', async () => {
    const d = await apiDevice('Generator sim');
    const page = await browser.context.newPage();
    await simulator(page, d);
    await page.locator('#gen-address').fill('5');
    await page.locator('#gen-wave').selectOption('counter');
    await page.locator('#gen-period_s').fill('0.05');
    await page.locator('#gen-minimum').fill('10');
    await page.locator('#gen-maximum').fill('5');
    await page.locator('#gen-add').click();
    await expect.poll(() => page.locator('#gen-maximum-error').textContent()).toBe('below minimum');
    await page.locator('#gen-maximum').fill('60000');
    await page.locator('#gen-add').click();
    await expect.poll(() => page.locator('#gen-maximum-error').count()).toBe(0);
    await page.locator('#sim-generators tbody tr').first().waitFor();
    const first = await cell(page, 5);
    await expect.poll(() => cell(page, 5)).not.toBe(first);
    await page.locator('#sim-generators tbody tr button').click();
    await expect.poll(async () => (await api<{ generators: unknown[] }>('GET', `/api/sim/devices/${d.id}/generators`)).generators).toEqual([]);
    await page.close();
  });

  it('"poll this device" opens a view that polls it live; an exception fault shows in that view', async () => {
    const d = await apiDevice('Pump sim', 'rtu');
    await api('PUT', `/api/sim/devices/${d.id}/units/1/holding`, { address: 0, values: [77] });
    const page = await browser.context.newPage();
    await simulator(page);
    await page.locator(`#sim-devices tr[data-sim="${d.id}"] .sim-poll`).click();
    // the page is back on the views, with a second view polling the device
    await expect.poll(() => page.locator('#poll-toggle-2').getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('#view-name-2').inputValue()).toBe('Pump sim');
    expect(await page.locator('#f-framing-2').inputValue()).toBe('rtu');
    const first = () => page.locator('#result-table-2 tbody tr').first().locator('td').nth(5).textContent();
    await expect.poll(first).toBe('77');
    await api('PUT', `/api/sim/devices/${d.id}/units/1/holding`, { address: 0, values: [78] });
    await expect.poll(first).toBe('78');

    // the counters on the Simulator screen follow the polls
    await page.locator('#sim-link').click();
    const requests = page.locator(`#sim-devices tr[data-sim="${d.id}"] .sim-requests`);
    const before = Number(await requests.textContent());
    await expect.poll(async () => Number(await requests.textContent())).toBeGreaterThan(before);

    await page.locator(`#sim-devices tr[data-sim="${d.id}"] .sim-open`).click();
    await page.locator('#fault-kind').selectOption('exception');
    await page.locator('#fault-code').fill('300');
    await page.locator('#fault-add').click();
    await expect.poll(() => page.locator('#fault-code-error').count()).toBe(1);
    await page.locator('#fault-code').fill('2');
    await page.locator('#fault-add').click();
    await page.locator('#sim-faults tbody tr').first().waitFor();
    await page.locator('#sim-link').click();
    await expect.poll(() => page.locator('#read-banner-2 .err-code').textContent()).toBe('MODBUS_ERROR');
    // exception 2 is "illegal data address"
    expect(await page.locator('#read-banner-2 .err-detail').textContent()).toContain('неверный адрес');

    await page.locator('#poll-toggle-2').click();
    await expect.poll(() => page.locator('#poll-toggle-2').getAttribute('aria-pressed')).toBe('false');
    await page.close();
  });

  it('keeps the devices in the workspace file; loading it starts those not running, a taken address is reported', async () => {
    for (const d of await devices()) await api('DELETE', `/api/sim/devices/${d.id}`);
    const a = await apiDevice('Meter A');
    const b = await apiDevice('Meter B');
    await api('PUT', `/api/sim/devices/${a.id}/units/1/holding`, { address: 4, values: [1234] });
    await api('POST', `/api/sim/devices/${a.id}/faults`, { kind: 'delay', delay_ms: 50, unit: 1 });
    await api('POST', `/api/sim/devices/${a.id}/generators`, { unit: 1, table: 'input', address: 0, wave: 'sine', format: 'f32' });

    const page = await browser.context.newPage();
    await openFreshClient(page, korvane.base);
    await page.locator('#sim-link').waitFor();
    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('#ws-export').click()]);
    const file = (await dl.path())!;
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    expect(doc.simulated.map((d: Device) => d.name)).toEqual(['Meter A', 'Meter B']);

    // A is gone; B's address is taken by something else
    await api('DELETE', `/api/sim/devices/${a.id}`);
    await api('DELETE', `/api/sim/devices/${b.id}`);
    const [host, port] = [b.listen.split(':')[0], Number(b.listen.split(':')[1])];
    const squatter = net.createServer();
    await new Promise<void>((res) => squatter.listen(port, host, res));
    try {
      const dialogs: string[] = [];
      page.once('dialog', (dialog) => {
        dialogs.push(dialog.message());
        void dialog.accept();
      });
      await page.locator('#ws-import').setInputFiles(file);
      await expect.poll(() => page.locator('#ws-note').textContent()).toContain('Meter B');
      expect(dialogs[0]).toContain('Meter A, Meter B');
      expect(await page.locator('#ws-note').textContent()).toContain('LISTEN_FAILED');
      expect(await page.locator('#ws-note').getAttribute('class')).toContain('bad');
      const now = await devices();
      expect(now.map((d) => [d.name, d.listen])).toEqual([['Meter A', a.listen]]);
      const again = now[0].id;
      expect(await values(again, 'holding', 4, 1)).toEqual([1234]);
      const faults = (await api<{ faults: unknown[] }>('GET', `/api/sim/devices/${again}/faults`)).faults;
      expect(faults).toMatchObject([{ kind: 'delay', delay_ms: 50, unit: 1 }]);
      const generators = (await api<{ generators: unknown[] }>('GET', `/api/sim/devices/${again}/generators`)).generators;
      expect(generators).toMatchObject([{ table: 'input', wave: 'sine', format: 'f32' }]);

      // loaded again: the running device is left as it is, nothing is started twice
      page.once('dialog', (dialog) => void dialog.accept());
      await page.locator('#ws-import').setInputFiles(file);
      await expect.poll(() => page.locator('#ws-note').textContent()).toContain('Уже работают: Meter A');
      expect((await devices()).length).toBe(1);
    } finally {
      await new Promise((res) => squatter.close(res));
    }
    await page.close();
  });
});
