import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import net from 'node:net';
import { ModbusImage, startRtuDevice, startTcpDevice } from './support/fake-modbus.mjs';
import { startKorvane, startPtyPair, waitFor } from './support/processes.mjs';
import { launchBrowser, openFreshClient } from './support/browser.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const DIST = path.join(ROOT, 'dist');
const OUT = path.join(ROOT, 'test-output');

// Known image: a 32-bit pair at 0-1, float 1.0 at 2-3, -1 at 4, a counter at 10,
// and address 50 answering exception code 2.
const image = () =>
  new ModbusImage({
    holding: { 0: 0x1234, 1: 0xabcd, 2: 0x3f80, 3: 0x0000, 4: 0xffff, 10: 100, 11: 200, 12: 300 },
    input: { 0: 7 },
    coils: { 0: true, 2: true },
    failAt: [50],
  });

let korvane: Awaited<ReturnType<typeof startKorvane>>;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;

beforeAll(async () => {
  korvane = await startKorvane({ dist: DIST });
  browser = await launchBrowser();
  page = browser.page;
});

afterAll(async () => {
  await browser?.close();
  await korvane?.stop();
});

/** A TCP device that accepts connections and never answers. */
async function startSilentDevice() {
  const sockets = new Set<net.Socket>();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('error', () => {});
    sock.on('close', () => sockets.delete(sock));
  });
  await new Promise<void>((res) => server.listen(0, '127.0.0.1', () => res()));
  return {
    port: (server.address() as net.AddressInfo).port,
    async stop() {
      for (const sk of sockets) sk.destroy();
      await new Promise((res) => server.close(res));
    },
  };
}

async function freshClient(p: Page = page) {
  await openFreshClient(p, korvane.base);
}

async function fill(p: Page, field: string, value: string) {
  await p.locator(`#f-${field}`).fill(value);
}

/** What each cell of a row shows: its text, or the value of the field or choice in it. */
async function rowCells(p: Page, table: string, row: number): Promise<string[]> {
  return p
    .locator(`${table} tbody tr:not(.spacer)`)
    .nth(row)
    .locator('td')
    .evaluateAll((tds) =>
      tds.map((td) => {
        const field = td.querySelector('select, input:not([type=checkbox])') as HTMLInputElement | HTMLSelectElement | null;
        return field ? field.value : (td.textContent ?? '');
      }),
    );
}

/** Chooses the format (and byte order) of the register row at `address`. */
async function rowFormat(p: Page, address: number, format: string, order?: string) {
  await p.getByLabel(`Формат ${address}`, { exact: true }).selectOption(format);
  if (order) await p.getByLabel(`Порядок ${address}`, { exact: true }).selectOption(order);
}

async function fieldError(p: Page, field: string): Promise<string> {
  return (await p.locator(`#e-${field}`).textContent({ timeout: 5000 })) ?? '';
}

/**
 * Waits until `count()` has not changed for `quietMs` (polling at 100 ms would change it
 * several times over), failing when that does not happen within `limitMs`.
 */
async function steadyCount(count: () => number, quietMs: number, limitMs = 10_000) {
  const end = Date.now() + limitMs;
  let last = count();
  let since = Date.now();
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    const now = count();
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) return;
  }
  throw new Error(`count still changing after ${limitMs} ms (last ${last})`);
}

async function shot(p: Page, name: string) {
  await p.screenshot({ path: path.join(OUT, name), fullPage: true });
}

describe('Modbus TCP', () => {
  let img: ModbusImage;
  let device: Awaited<ReturnType<typeof startTcpDevice>>;

  beforeAll(async () => {
    img = image();
    device = await startTcpDevice(img);
  });
  afterAll(async () => {
    await device?.stop();
  });

  async function tcpClient(p: Page = page) {
    await freshClient(p);
    await fill(p, 'host', '127.0.0.1');
    await fill(p, 'tcpPort', String(device.port));
    await fill(p, 'connectTimeout', '1');
  }

  it('reads holding registers raw by address and decodes each row in its own format at once', async () => {
    await tcpClient();
    await fill(page, 'address', '0');
    await fill(page, 'count', '6');
    // keyboard only: Enter in the count field runs the read
    await page.locator('#f-count').press('Enter');
    await page.locator('#result-table tbody tr').nth(5).waitFor();

    // address, number, raw hex, format, order, value, name, unit, trend
    expect(await rowCells(page, '#result-table', 0)).toEqual(['0', '40001', '0x1234', 'u16', '', '4660', '1', '', '', '']);
    expect((await rowCells(page, '#result-table', 4)).slice(0, 6)).toEqual(['4', '40005', '0xFFFF', 'u16', '', '65535']);
    await shot(page, 'tcp-read.png');

    // formats change what is shown without asking the device again
    const sent = img.requests.length;
    await rowFormat(page, 4, 's16');
    await expect.poll(async () => (await rowCells(page, '#result-table', 4))[5]).toBe('-1');
    await rowFormat(page, 0, 'u32');
    await expect.poll(async () => (await rowCells(page, '#result-table', 0))[5]).toBe(String(0x1234abcd));
    expect((await rowCells(page, '#result-table', 1)).slice(0, 6)).toEqual(['1', '40002', '0xABCD', '↳ 0', '', '']);
    await rowFormat(page, 0, 'u32', 'DCBA');
    await expect.poll(async () => (await rowCells(page, '#result-table', 0))[5]).toBe(String(0xcdab3412));
    await rowFormat(page, 2, 'f32');
    await expect.poll(async () => (await rowCells(page, '#result-table', 2))[5]).toBe('1');
    // an engineering factor scales what is shown
    await page.getByLabel('Множитель 2', { exact: true }).fill('2,5');
    await page.getByLabel('Множитель 2', { exact: true }).press('Tab');
    await expect.poll(async () => (await rowCells(page, '#result-table', 2))[5]).toBe('2.5');
    await page.getByLabel('Множитель 2', { exact: true }).fill('1');
    await page.getByLabel('Множитель 2', { exact: true }).press('Tab');
    await rowFormat(page, 5, 'f64');
    expect((await rowCells(page, '#result-table', 5))[5]).toBe('нужно регистров: 4');
    expect(img.requests.length).toBe(sent);
    await shot(page, 'tcp-formats.png');

    // the device is asked without byte settings: raw registers, rows keep their formats
    img.holding[3] = 0x0001;
    await page.locator('#read-once').click();
    await expect.poll(() => img.requests.length).toBe(sent + 1);
    await expect.poll(async () => (await rowCells(page, '#result-table', 2))[5]).toBe('1.0000001');
    expect((await rowCells(page, '#result-table', 0)).slice(2, 6)).toEqual(['0x1234', 'u32', 'DCBA', String(0xcdab3412)]);
    img.holding[3] = 0x0000;
  });

  it('takes a hex start address and hints at the protocol address of a typed 40001', async () => {
    await tcpClient();
    await fill(page, 'address', '40001');
    expect(await page.locator('.field', { has: page.locator('#f-address') }).locator('.field-hint').textContent()).toContain('40001');
    expect(await page.locator('.field', { has: page.locator('#f-address') }).locator('.field-hint').textContent()).toContain(': 0');
    await fill(page, 'address', '0x0A');
    await fill(page, 'count', '3');
    await page.locator('#read-once').click();
    await expect.poll(() => rowCells(page, '#result-table', 0)).toEqual(['10', '40011', '0x0064', 'u16', '', '100', '1', '', '', '']);
  });

  it('shows every register of a 125-register read when scrolled to the end', async () => {
    await tcpClient();
    await fill(page, 'address', '75');
    await fill(page, 'count', '125');
    await page.locator('#read-once').click();
    await page.locator('#read-meta').waitFor();
    const wrap = page.locator('.table-wrap', { has: page.locator('#result-table') });
    await wrap.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const last = page.locator('#result-table tbody tr:not(.spacer)').last();
    await expect.poll(async () => (await last.locator('td').allTextContents()).slice(0, 2)).toEqual(['199', '40200']);
  });

  it('reads coils as on/off with 00001-style numbers', async () => {
    await tcpClient();
    await page.locator('#f-fn').selectOption('coils');
    await fill(page, 'count', '3');
    await page.locator('#read-once').click();
    await page.locator('#result-table tbody tr').nth(2).waitFor();
    expect(await rowCells(page, '#result-table', 0)).toEqual(['0', '00001', 'ВКЛ']);
    expect(await rowCells(page, '#result-table', 1)).toEqual(['1', '00002', 'ВЫКЛ']);
    // registers cannot be written from a coil view
    expect(await page.locator('#write-btn').count()).toBe(0);
  });

  it('checks the value before writing, then writes decimal and hex values', async () => {
    await tcpClient();
    await fill(page, 'writeAddress', '20');
    const sentBefore = img.requests.length;
    for (const bad of ['70000', '0x1FFFF', '-32769', 'abc']) {
      await fill(page, 'writeValue', bad);
      await page.locator('#write-btn').click();
      expect(await fieldError(page, 'writeValue'), bad).not.toBe('');
    }
    expect(img.requests.length).toBe(sentBefore); // nothing reached the device

    await fill(page, 'writeValue', '0x00FF');
    await page.locator('#write-btn').click();
    await expect.poll(() => page.locator('#write-banner').textContent()).toBe('Записано: 255 в адрес 20 · прочитано обратно: 255');
    expect(img.holding[20]).toBe(255);

    await fill(page, 'writeValue', '65535');
    await page.locator('#f-writeValue').press('Enter');
    await expect.poll(() => img.holding[20]).toBe(65535);
    // a negative value goes out as its 16-bit two's complement
    await fill(page, 'writeValue', '-2');
    await page.locator('#write-btn').click();
    await expect.poll(() => img.holding[20]).toBe(0xfffe);
    await shot(page, 'tcp-write.png');

    // typed in the format its row is shown in: int16 takes -32768..32767, a float needs function 16
    await fill(page, 'address', '20');
    await fill(page, 'count', '2');
    await page.locator('#read-once').click();
    await rowFormat(page, 20, 's16');
    await fill(page, 'writeValue', '40000');
    await page.locator('#write-btn').click();
    expect(await fieldError(page, 'writeValue')).toBe('нужно целое -32768..32767');
    // the register is read back and shown in its row's format; a device that clamps shows it
    img.failAt.add(20);
    await fill(page, 'writeValue', '-3');
    await page.locator('#write-btn').click();
    await page.locator('#write-banner.error').waitFor();
    img.failAt.delete(20);
    const clampAt = 32000;
    const handle = img.handle.bind(img);
    // a device that answers the write as sent but keeps its own limit
    img.handle = (pdu: Buffer) => {
      if (pdu[0] !== 6) return handle(pdu);
      handle(Buffer.from([6, pdu[1], pdu[2], clampAt >> 8, clampAt & 0xff]));
      return Buffer.from(pdu.subarray(0, 5));
    };
    await fill(page, 'writeValue', '32767');
    await page.locator('#write-btn').click();
    await expect.poll(() => page.locator('#write-banner').textContent()).toBe('Записано: 32767 в адрес 20 · прочитано обратно: 32000');
    img.handle = handle;
    await fill(page, 'writeValue', '-3');
    await page.locator('#write-btn').click();
    await expect.poll(() => img.holding[20]).toBe(0xfffd);
    await expect.poll(() => page.locator('#write-banner').textContent()).toBe('Записано: -3 в адрес 20 · прочитано обратно: -3');
    // a value over two registers needs function 16: offered only when the server has it
    await rowFormat(page, 20, 'f32');
    const fc16 = (await (await fetch(korvane.base + '/openapi.json')).json()).paths['/api/write_holding_multiple'] !== undefined;
    expect(await page.locator('#write-btn').isDisabled()).toBe(!fc16);
    expect(await page.locator('#write-multi').textContent()).toContain(fc16 ? 'float32: 2 регистра записываются функцией 16' : 'float32');
  });

  it('shows a device error with its HTTP status, code and Russian detail', async () => {
    await tcpClient();
    await fill(page, 'address', '50');
    await fill(page, 'count', '1');
    await page.locator('#read-once').click();
    const banner = page.locator('#read-banner.error');
    await banner.waitFor();
    expect(await banner.locator('.err-status').textContent()).toBe('HTTP 502');
    expect(await banner.locator('.err-code').textContent()).toBe('MODBUS_ERROR');
    expect(await banner.locator('.err-detail').textContent()).toBe('Ошибка чтения регистра: неверный адрес');
    // the log names the route, the status and the outcome
    await expect.poll(async () => (await rowCells(page, '#log-table', 0))[1]).toBe('POST /api/read_holding');
    const first = await rowCells(page, '#log-table', 0);
    expect(first[2]).toBe('502');
    expect(first[4]).toContain('MODBUS_ERROR');
    await shot(page, 'device-error.png');
  });

  it('places the field errors of a rejected body next to their fields', async () => {
    await tcpClient();
    await fill(page, 'count', '126');
    await fill(page, 'unit', '248');
    await page.locator('#read-once').click();
    await page.locator('#read-banner.error').waitFor();
    expect(await page.locator('#read-banner .err-code').textContent()).toBe('VALIDATION_ERROR');
    expect(await fieldError(page, 'count')).toContain('count: must be at most 125');
    expect(await fieldError(page, 'unit')).toContain('unit: must be at most 247');
    expect(await page.locator('#e-address').count()).toBe(0);
    await shot(page, 'validation-errors.png');
  });

  it('polls: the table follows the device, a failed poll shows its error and polling goes on', async () => {
    await tcpClient();
    await fill(page, 'address', '10');
    await fill(page, 'count', '3');
    await page.locator('#read-once').click();
    await page.locator('#result-table tbody tr').nth(2).waitFor();
    await page.getByLabel('Тренд 10', { exact: true }).check();
    await page.getByLabel('Тренд 12', { exact: true }).check();
    await fill(page, 'interval', '100');
    await page.locator('#poll-toggle').click();

    const cell = page.locator('#result-table tbody tr').first().locator('td').nth(5);
    for (const v of [101, 150, 90, 120]) {
      img.holding[10] = v;
      await expect.poll(() => cell.textContent(), { timeout: 5000 }).toBe(String(v));
    }
    img.failAt.add(11);
    await page.locator('#read-banner.error').waitFor({ timeout: 5000 });
    expect(await page.locator('#read-banner .err-code').textContent()).toBe('MODBUS_ERROR');
    // the last values stay, greyed, saying since when no answer came
    expect(await page.locator('#stale-note').textContent()).toMatch(/^нет ответа с \d\d:\d\d:\d\d$/);
    expect(await page.locator('.results.stale').count()).toBe(1);
    await shot(page, 'polling-stale.png');
    img.failAt.delete(11);
    img.holding[10] = 130;
    await expect.poll(() => cell.textContent(), { timeout: 5000 }).toBe('130');
    await page.locator('#read-banner.empty').waitFor({ state: 'attached', timeout: 5000 });
    expect(await page.locator('#stale-note').count()).toBe(0);
    const stats = (await page.locator('#view-stats').textContent()) ?? '';
    const [n, e] = (stats.match(/\d+/g) ?? []).map(Number);
    expect(e).toBeGreaterThan(0);
    expect(n).toBeGreaterThan(e);
    await shot(page, 'polling-trend.png');

    // Escape stops polling; no more requests reach the device afterwards
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('#poll-toggle').getAttribute('aria-pressed')).toBe('false');
    // a poll already out may still come back; after that the count stays put
    await steadyCount(() => img.requests.length, 1000);
  });

  it('exports the table and the log as CSV', async () => {
    await tcpClient();
    await fill(page, 'count', '2');
    await page.locator('#read-once').click();
    await page.locator('#result-table tbody tr').nth(1).waitFor();

    const [tableDl] = await Promise.all([page.waitForEvent('download'), page.locator('#export-table').click()]);
    const table = fs.readFileSync((await tableDl.path())!, 'utf8');
    expect(table.split('\r\n').slice(0, 3)).toEqual([
      '\uFEFFАдрес,Номер,Сырое,Формат,Значение,Ед.,Имя,Множитель',
      '0,40001,0x1234,uint16,4660,,,1',
      `1,40002,0xABCD,uint16,${0xabcd},,,1`,
    ]);

    const [logDl] = await Promise.all([page.waitForEvent('download'), page.locator('#export-log').click()]);
    const log = fs.readFileSync((await logDl.path())!, 'utf8');
    const lines = log.trimEnd().split('\r\n');
    expect(lines[0]).toBe('\uFEFFВремя,method,Маршрут,HTTP,мс,Итог,Подробности');
    expect(lines.some((l) => /^\d{4}-\d\d-\d\dT[^,]+,POST,\/api\/read_holding,200,[\d.]+,OK,$/.test(l))).toBe(true);
  });

  it('remembers settings across a reload and switches to English', async () => {
    await tcpClient();
    await fill(page, 'address', '12');
    await page.getByRole('button', { name: 'EN' }).click();
    await page.reload();
    await page.locator('#h-device').waitFor();
    expect(await page.locator('#h-device').textContent()).toBe('Device');
    expect(await page.locator('#f-address').inputValue()).toBe('12');
    expect(await page.locator('#f-tcpPort').inputValue()).toBe(String(device.port));
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    await fill(page, 'address', '0');
    await fill(page, 'count', '4');
    await page.locator('#read-once').click();
    await expect.poll(() => rowCells(page, '#result-table', 0)).toEqual(['0', '40001', '0x1234', 'u16', '', '4660', '1', '', '', '']);
    expect(await page.locator('#read-meta').textContent()).toContain('Holding registers');
    // a failure: an English summary first, then the server's own detail
    await fill(page, 'address', '50');
    await fill(page, 'count', '1');
    await page.locator('#read-once').click();
    await page.locator('#read-banner.error').waitFor();
    expect(await page.locator('#read-banner .err-summary').textContent()).toBe('The device answered with exception 2 (illegal data address). ');
    expect(await page.locator('#read-banner .err-detail').textContent()).toBe('Ошибка чтения регистра: неверный адрес');
    await shot(page, 'english.png');
  });

  it('keeps each tab its own settings', async () => {
    await tcpClient();
    const other = await browser.context.newPage();
    try {
      await other.goto(korvane.base + '/');
      await other.locator('#h-device').waitFor();
      await fill(page, 'address', '12');
      await fill(other, 'address', '34');
      await page.reload();
      await other.reload();
      await page.locator('#h-device').waitFor();
      await other.locator('#h-device').waitFor();
      expect(await page.locator('#f-address').inputValue()).toBe('12');
      expect(await other.locator('#f-address').inputValue()).toBe('34');
    } finally {
      await other.close();
    }
  });

  it('shows how long it has waited while a silent device runs out its time', async () => {
    const silent = await startSilentDevice();
    try {
      await tcpClient();
      await fill(page, 'tcpPort', String(silent.port));
      await page.locator('#read-once').click();
      await page.locator('#read-pending').waitFor({ timeout: 2000 });
      await expect.poll(async () => Number((await page.locator('#read-pending').textContent())?.match(/[\d.]+/)?.[0])).toBeGreaterThan(0.5);
      await page.locator('#read-banner.error').waitFor({ timeout: 15000 });
      expect(await page.locator('#read-banner .err-code').textContent()).toBe('TIMEOUT_ERROR');
      expect(await page.locator('#read-pending').count()).toBe(0);
    } finally {
      await silent.stop();
    }
  });

  it('saves the workspace to a versioned file and loads it back in a fresh tab', async () => {
    await tcpClient();
    await fill(page, 'count', '2');
    await page.locator('#read-once').click();
    await page.locator('#result-table tbody tr').nth(1).waitFor();
    await rowFormat(page, 0, 'u32', 'CDAB');
    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('#ws-export').click()]);
    const file = (await dl.path())!;
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    const view = doc.workspace.views[0];
    expect([doc.kind, doc.version, view.tcpPort, view.rows['0'].format, view.rows['0'].order]).toEqual([
      'korvane-workspace',
      2,
      String(device.port),
      'u32',
      'CDAB',
    ]);

    await freshClient();
    expect(await page.locator('#f-tcpPort').inputValue()).toBe('5020');
    await page.locator('#ws-import').setInputFiles({ name: 'not-a-workspace.json', mimeType: 'application/json', buffer: Buffer.from('{"kind":"other"}') });
    expect(await page.locator('#ws-note.bad').textContent()).toBe('Это не файл рабочей области Korvane');
    // loading asks before it replaces the views
    page.once('dialog', (d) => void d.accept());
    await page.locator('#ws-import').setInputFiles(file);
    await expect.poll(() => page.locator('#f-tcpPort').inputValue()).toBe(String(device.port));
    await page.locator('#read-once').click();
    await expect.poll(async () => (await rowCells(page, '#result-table', 0)).slice(3, 6)).toEqual(['u32', 'CDAB', String(0xabcd1234)]);
  });

  it('runs a whole workflow from the keyboard: read, change a format, write, poll, stop', async () => {
    await tcpClient();
    await page.locator('body').click({ position: { x: 1, y: 1 } }); // start from the top of the page
    // Tab (never a click) reaches each control
    const tabTo = async (selector: string) => {
      for (let i = 0; i < 120; i++) {
        if (await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector)) return;
        await page.keyboard.press('Tab');
      }
      throw new Error(`Tab never reached ${selector}`);
    };
    const typeInto = async (selector: string, text: string) => {
      await tabTo(selector);
      await page.keyboard.press('Control+A');
      await page.keyboard.type(text);
    };
    await typeInto('#f-address', '2');
    await typeInto('#f-count', '4');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await rowCells(page, '#result-table', 0)).slice(0, 6)).toEqual(['2', '40003', '0x3F80', 'u16', '', '16256']);

    await tabTo('[aria-label="Формат 2"]');
    await page.keyboard.type('float32');
    await expect.poll(async () => (await rowCells(page, '#result-table', 0))[5]).toBe('1');

    await typeInto('#f-writeAddress', '21');
    await typeInto('#f-writeValue', '9');
    await page.keyboard.press('Enter');
    await expect.poll(() => img.holding[21]).toBe(9);

    await typeInto('#f-interval', '100');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('#poll-toggle').getAttribute('aria-pressed')).toBe('true');
    const polled = img.requests.length;
    await expect.poll(() => img.requests.length).toBeGreaterThan(polled + 2);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('#poll-toggle').getAttribute('aria-pressed')).toBe('false');
    await steadyCount(() => img.requests.length, 1000);
  });

  it('runs several views at once, each with its own device, range, formats and counts', async () => {
    const img2 = new ModbusImage({ holding: { 0: 0x4049, 1: 0x0fdb } }); // float32 3.1415927
    const dev2 = await startTcpDevice(img2);
    try {
      await tcpClient();
      await fill(page, 'count', '2');
      await page.locator('#view-add').click();
      const v2 = page.locator('[data-view="2"]');
      await page.locator('#f-tcpPort-2').fill(String(dev2.port));
      await page.locator('#view-name-2').fill('Second');
      await page.locator('#view-name-2').press('Tab');
      await page.locator('#read-once-2').click();
      await v2.getByLabel('Формат 0', { exact: true }).selectOption('f32');
      await expect.poll(async () => (await rowCells(page, '#result-table-2', 0))[5]).toBe('3.1415927');
      await page.locator('#read-once').click();
      await expect.poll(async () => (await rowCells(page, '#result-table', 0))[5]).toBe('4660');

      // both poll at once, each counting its own polls
      await fill(page, 'interval', '100');
      await page.locator('#f-interval-2').fill('150');
      await page.locator('#poll-toggle').click();
      await page.locator('#poll-toggle-2').click();
      const [a, b] = [img.requests.length, img2.requests.length];
      await expect.poll(() => img.requests.length - a).toBeGreaterThan(3);
      await expect.poll(() => img2.requests.length - b).toBeGreaterThan(3);
      await expect.poll(async () => Number(((await page.locator('#view-stats-2').textContent()) ?? '').match(/\d+/)?.[0])).toBeGreaterThan(3);
      expect(await page.locator('#view-stats-2').textContent()).toMatch(/задание \d+ в Korvane$/);
      await shot(page, 'views-two.png');
      await page.keyboard.press('Escape');
      await steadyCount(() => img.requests.length + img2.requests.length, 1000);

      // the views come back after a reload; a closed view is gone
      await page.reload();
      expect(await page.locator('#view-name-2').inputValue()).toBe('Second');
      expect(await page.locator('#f-tcpPort-2').inputValue()).toBe(String(dev2.port));
      await page.locator('#view-remove-2').click();
      expect(await page.locator('[data-view="2"]').count()).toBe(0);
    } finally {
      await dev2.stop();
    }
  });

  it('shows the API description as a page and sends a request from its form', async () => {
    await tcpClient();
    await page.locator('#api-link').click();
    const op = page.locator('.api-op', { hasText: '/api/read_holding' }).first();
    await op.locator('summary').click();
    const countRow = op.locator('tbody tr', { hasText: 'count' });
    expect(await countRow.locator('td').allTextContents()).toEqual(['count', 'integer', '1', '1..125', 'Number of registers or bits to read']);
    const body = op.getByLabel('Тело запроса /api/read_holding');
    expect(JSON.parse(await body.inputValue())).toMatchObject({ host: '127.0.0.1', port: 5020, count: 1 });
    await body.fill(JSON.stringify({ host: '127.0.0.1', port: device.port, address: 0, count: 2, connect_timeout: 1 }));
    await op.getByRole('button', { name: /Отправить POST/ }).click();
    await expect.poll(() => op.locator('.api-answer').textContent()).toContain('HTTP 200');
    expect(JSON.parse(((await op.locator('.api-answer').textContent()) ?? '').split('\n').slice(1).join('\n'))).toEqual({ ok: true, values: [0x1234, 0xabcd], registers: [0x1234, 0xabcd] });
    await body.fill('{"count": 126}');
    await op.getByRole('button', { name: /Отправить POST/ }).click();
    await expect.poll(() => op.locator('.api-answer').textContent()).toContain('HTTP 422');
    await shot(page, 'api-page.png');
    // back to the views, which kept their settings
    await page.locator('#api-link').click();
    expect(await page.locator('#f-tcpPort').inputValue()).toBe(String(device.port));
  });

  it('lays out each main screen at 1280x720, 1920x1080 and 390x844', async () => {
    const sizes = [
      { width: 1280, height: 720 },
      { width: 1920, height: 1080 },
      { width: 390, height: 844 },
    ];
    for (const size of sizes) {
      const p = await browser.context.newPage();
      const tag = `${size.width}x${size.height}`;
      try {
        await p.setViewportSize(size);
        await tcpClient(p);
        await fill(p, 'count', '12');
        await p.locator('#read-once').click();
        await p.locator('#result-table tbody tr').nth(5).waitFor();
        await p.getByLabel('Тренд 0', { exact: true }).check();
        await fill(p, 'interval', '200');
        await p.locator('#poll-toggle').click();
        await expect.poll(async () => Number(((await p.locator('#view-stats').textContent()) ?? '').match(/\d+/)?.[0])).toBeGreaterThan(3);
        await p.locator('#poll-toggle').click();
        const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        expect(overflow, tag).toBeLessThanOrEqual(0);
        if (size.width >= 1500) {
          // wide: the trend sits beside the table, above the fold
          const box = await p.locator('.trend').boundingBox();
          expect(box!.y + box!.height, tag).toBeLessThanOrEqual(size.height);
        }
        await p.screenshot({ path: path.join(OUT, `screen-read-${tag}.png`) });
        await shot(p, `screen-read-${tag}-full.png`);

        // a write answers where the user is looking
        await fill(p, 'writeAddress', '21');
        await fill(p, 'writeValue', '7');
        await p.locator('#write-btn').click();
        const banner = p.locator('#write-banner.info');
        await banner.waitFor();
        const inView = () =>
          banner.evaluate((el) => {
            const r = el.getBoundingClientRect();
            return r.top >= 0 && r.bottom <= window.innerHeight;
          });
        await expect.poll(inView, { message: tag }).toBe(true);
        await p.screenshot({ path: path.join(OUT, `screen-write-${tag}.png`) });

        await p.locator('.segmented label', { hasText: 'Modbus RTU' }).first().click();
        await p.locator('#rtu-status').waitFor();
        await p.screenshot({ path: path.join(OUT, `screen-rtu-${tag}.png`) });
        await p.locator('#api-link').click();
        await p.locator('.api-op').first().waitFor();
        await p.locator('.api-op summary', { hasText: '/api/rtu/connect' }).click();
        await p.screenshot({ path: path.join(OUT, `screen-api-${tag}.png`) });
        expect(await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), tag).toBeLessThanOrEqual(0);
        await p.locator('#api-link').click();

        // two views: side by side when both have room, stacked otherwise
        await p.locator('#view-add').click();
        await p.locator('#read-once-2').waitFor();
        const one = (await p.locator('[data-view="1"]').boundingBox())!;
        const two = (await p.locator('[data-view="2"]').boundingBox())!;
        if (size.width >= 1500) expect(two.y, tag).toBe(one.y);
        else expect(two.y, tag).toBeGreaterThanOrEqual(one.y + one.height);
        expect(await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), tag).toBeLessThanOrEqual(0);
        await p.screenshot({ path: path.join(OUT, `screen-views-${tag}.png`) });
      } finally {
        await p.close();
      }
    }
  });

  it('stays readable on a narrow window', async () => {
    const narrow = await browser.context.newPage();
    try {
      await narrow.setViewportSize({ width: 400, height: 800 });
      await tcpClient(narrow);
      await fill(narrow, 'count', '4');
      await narrow.locator('#read-once').click();
      await narrow.locator('#result-table tbody tr').nth(3).waitFor();
      const overflow = await narrow.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      expect(overflow).toBeLessThanOrEqual(0);
      await shot(narrow, 'narrow.png');
    } finally {
      await narrow.close();
    }
  });
});

describe('Modbus RTU', () => {
  let img: ModbusImage;
  let pty: Awaited<ReturnType<typeof startPtyPair>>;
  let slave: ReturnType<typeof startRtuDevice> | null = null;

  beforeAll(async () => {
    img = image();
    pty = await startPtyPair();
    slave = startRtuDevice(img, pty.a, 1);
  });
  afterAll(async () => {
    slave?.stop();
    await fetch(korvane.base + '/api/rtu/disconnect', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).catch(() => {});
    await pty?.stop();
  });
  beforeEach(async () => {
    // each case starts with the line closed, whatever the one before left
    await fetch(korvane.base + '/api/rtu/disconnect', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    await freshClient();
    await page.locator('.segmented label', { hasText: 'Modbus RTU' }).click();
  });

  it('connects, reads holding registers, shows the line state and disconnects', async () => {
    const badge = page.locator('#rtu-status');
    expect(await badge.getAttribute('data-state')).toBe('disconnected');
    expect(await badge.textContent()).toContain('Не подключено');
    // nothing to read from before the line is open
    expect(await page.locator('#read-once').isDisabled()).toBe(true);
    expect(await page.locator('#poll-toggle').isDisabled()).toBe(true);
    await fill(page, 'serialPort', pty.b);
    await fill(page, 'lineTimeout', '1');
    await page.locator('#f-baudrate').selectOption('19200');
    await page.locator('#rtu-connect').click();
    await expect.poll(() => badge.getAttribute('data-state'), { timeout: 10000 }).toBe('connected');
    expect(await badge.textContent()).toContain(pty.b);
    expect(await badge.textContent()).toContain('19200');
    // the open line's settings cannot be edited until it is closed
    for (const f of ['serialPort', 'baudrate', 'parity', 'stopbits', 'bytesize', 'lineTimeout']) expect(await page.locator(`#f-${f}`).isDisabled(), f).toBe(true);
    expect(await page.locator('#f-unit').isDisabled()).toBe(false);
    expect(await page.locator('#device-banner').textContent()).toBe(`Подключение к ${pty.b} успешно`);

    await fill(page, 'address', '0');
    await fill(page, 'count', '4');
    await page.locator('#read-once').click();
    await page.locator('#result-table tbody tr').nth(3).waitFor();
    expect((await rowCells(page, '#result-table', 0)).slice(0, 6)).toEqual(['0', '40001', '0x1234', 'u16', '', '4660']);
    await rowFormat(page, 2, 'f32');
    await expect.poll(async () => (await rowCells(page, '#result-table', 2))[5]).toBe('1');

    await page.locator('#f-fn').selectOption('coils');
    await fill(page, 'count', '3');
    await page.locator('#read-once').click();
    await expect.poll(() => rowCells(page, '#result-table', 2)).toEqual(['2', '00003', 'ВКЛ']);

    await page.locator('#f-fn').selectOption('holding');
    await fill(page, 'writeAddress', '30');
    await fill(page, 'writeValue', '0x0102');
    await page.locator('#write-btn').click();
    await expect.poll(() => img.holding[30]).toBe(0x0102);
    await shot(page, 'rtu-connected.png');

    await page.locator('#rtu-disconnect').click();
    await expect.poll(() => badge.getAttribute('data-state')).toBe('disconnected');
    // the badge no longer names settings that are not in use; the fields open again
    expect(await badge.textContent()).not.toContain('19200');
    await page.locator('#f-baudrate').selectOption('9600');
    expect(await badge.textContent()).not.toContain('9600');
    expect(await page.locator('#read-once').isDisabled()).toBe(true);
    // a read sent anyway (the line closed under the page) is answered by the server
    const answer = await page.evaluate(async () => {
      const r = await fetch('/api/rtu/read_holding', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ unit: 1, address: 0, count: 1 }) });
      return [r.status, await r.json()];
    });
    expect(answer).toEqual([503, { ok: false, error: { code: 'CONNECTION_ERROR', detail: 'Нет подключения к Modbus RTU устройству' } }]);
  });

  it('shows a device exception, and a lost line when the device falls silent', async () => {
    await fill(page, 'serialPort', pty.b);
    await fill(page, 'lineTimeout', '0.5');
    await page.locator('#rtu-connect').click();
    const badge = page.locator('#rtu-status');
    await expect.poll(() => badge.getAttribute('data-state'), { timeout: 10000 }).toBe('connected');

    await fill(page, 'address', '50');
    await fill(page, 'count', '1');
    await page.locator('#read-once').click();
    await page.locator('#read-banner.error').waitFor();
    expect(await page.locator('#read-banner .err-status').textContent()).toBe('HTTP 502');
    expect(await page.locator('#read-banner .err-code').textContent()).toBe('MODBUS_ERROR');
    expect(await page.locator('#read-banner .err-detail').textContent()).toContain('Ошибка чтения holding регистров');
    expect(await badge.getAttribute('data-state')).toBe('connected');

    slave?.stop();
    slave = null;
    await fill(page, 'address', '0');
    await page.locator('#read-once').click();
    await expect.poll(() => page.locator('#read-banner .err-code').textContent(), { timeout: 15000 }).toBe('TIMEOUT_ERROR');
    await expect.poll(() => badge.getAttribute('data-state'), { timeout: 10000 }).toBe('lost');
    expect(await badge.textContent()).toContain('Связь потеряна');
    await shot(page, 'rtu-line-lost.png');
  });
});

it('serves the client page from korvane with hashed assets', async () => {
  const html = await (await fetch(korvane.base + '/')).text();
  const assets = [...html.matchAll(/\/assets\/[\w.-]+\.(?:js|css)/g)].map((m) => m[0]);
  expect(assets.length).toBeGreaterThanOrEqual(2);
  for (const a of assets) expect((await fetch(korvane.base + a)).status).toBe(200);
  await waitFor(async () => (await fetch(korvane.base + '/some/page')).status === 200, 'fallback page', 2000);
});
