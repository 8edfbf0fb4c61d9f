// The shell in Chromium against qorvi-testhost with a simulated radio: the
// sidebar over a seeded managed list, and the credential records sealed at
// rest in the page's local storage.

import { stat } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Locator, Page } from 'playwright-core';

import { addProbe, launchChromium, openWithStorage, TestHost, type ProbeWindow } from './harness';

let host: TestHost;
let pageUrl: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let context: BrowserContext;

const MANAGED = [
  { deviceId: 'AA:BB:CC:00:00:01', name: 'Porch <b>Light</b>' },
  { deviceId: 'AA:BB:CC:00:00:02', name: 'Garden Gate' },
];
// A key of 32 bytes in Base64, as the LAN commands take it.
const LAN_KEY = 'q0l2Zm9yLXRlc3RzLW9ubHktMzItYnl0ZXMtbG9uZyE=';

beforeAll(async () => {
  ({ host, url: pageUrl } = await TestHost.start({
    sim: { adapter: true, peripherals: [{ id: 'AA:BB:CC:00:00:09', name: 'Stranger', layout: 'v1' }] },
  }));
  browser = await launchChromium();
  context = browser.context;
});

afterAll(async () => {
  await browser?.close();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

/** Opens the page with `stored` in its local storage before the interface starts. */
const openWith = (stored: Record<string, string>) => openWithStorage(context, pageUrl, stored);

const rawStorage = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

describe('the sidebar', () => {
  it('shows the brand, the managed devices with their stored names (the demo device online), and the status rows', async () => {
    const { page, errors } = await openWith({ qorvi_managed_devices: JSON.stringify(MANAGED) });
    const sidebar = page.getByRole('complementary', { name: 'Sidebar' });

    expect(await sidebar.locator('.sidebar-brand strong').textContent()).toBe('Qorvi Duzuzoz Urarud');
    // The version the host reports, read at start.
    await expect.poll(() => sidebar.locator('.sidebar-brand-version').textContent()).toBe('v0.1.25');
    expect(await page.getByRole('button', { name: 'Device Manager' }).getAttribute('aria-current')).toBe('page');

    const online = page.getByRole('button', { name: /^Online/ });
    const offline = page.getByRole('button', { name: /^Offline/ });
    // The demo device is on WiFi, answered by its simulator: its first check puts it online.
    const demo = page
      .getByRole('list', { name: 'Online devices' })
      .getByRole('button', { name: 'Demo Controller (Vask), Demo' });
    await demo.waitFor();
    expect(await online.textContent()).toBe('Online1▼');
    expect(await offline.textContent()).toBe('Offline2▼');
    expect(await demo.locator('.demo-badge').textContent()).toBe('Demo');
    expect(await demo.locator('.sidebar-device-state').count()).toBe(0);

    const rows = page.getByRole('list', { name: 'Offline devices' }).getByRole('button');
    expect(await rows.locator('.sidebar-device-name').allTextContents()).toEqual(['Porch <b>Light</b>', 'Garden Gate']);
    // A device name is text, never markup.
    expect(await sidebar.locator('.sidebar-device-name b').count()).toBe(0);
    expect(await rows.nth(0).locator('.sidebar-device-state').textContent()).toBe('disconnected');

    const status = sidebar.locator('.sidebar-status-row');
    expect(await status.allTextContents()).toEqual(['BLEIdle', 'Connected1']);

    // A group folds from the keyboard and says so.
    await offline.focus();
    await page.keyboard.press('Enter');
    expect(await offline.getAttribute('aria-expanded')).toBe('false');
    expect(await offline.textContent()).toBe('Offline2▶');
    expect(await rows.count()).toBe(0);
    await page.keyboard.press('Space');
    expect(await rows.count()).toBe(2);

    // Opening a device marks its row current.
    await rows.nth(1).click();
    expect(await rows.nth(1).getAttribute('aria-current')).toBe('page');
    expect(await page.getByRole('button', { name: 'Device Manager' }).getAttribute('aria-current')).toBeNull();
    await page.getByRole('button', { name: 'Device Guides' }).click();
    expect(await page.getByRole('button', { name: 'Device Guides' }).getAttribute('aria-current')).toBe('page');

    if (process.env.QORVI_SCREENSHOT) await page.screenshot({ path: process.env.QORVI_SCREENSHOT });
    expect(errors).toEqual([]);
    await page.close();
  });

  it('falls back to the initial list when the stored one is not JSON', async () => {
    const { page, errors } = await openWith({ qorvi_managed_devices: '[{"deviceId":', qorvi_connection_routes: '{' });
    const rows = page.getByRole('list', { name: /devices$/ }).getByRole('button');
    expect(await rows.locator('.sidebar-device-name').allTextContents()).toEqual(['Demo Controller (Vask)']);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('before the interface has run', () => {
  it('the page shows the shell frame, which the first render replaces in place', async () => {
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // The interface's script is held back until the frame has been looked at.
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let asked = false;
    await page.route(/\/assets\/index-[A-Z0-9]+\.js$/, async (route) => {
      asked = true;
      await held;
      await route.continue();
    });
    await page.goto(pageUrl.href, { waitUntil: 'domcontentloaded' });
    const frame = page.locator('#root > .app-native-shell[data-shell-frame]');
    await frame.waitFor();
    await expect.poll(() => asked).toBe(true);
    const texts = (shell: Locator) =>
      Promise.all([
        shell.locator('.sidebar-brand-name').textContent(),
        shell.locator('.sidebar-nav-item').allTextContents(),
        shell.locator('.sidebar-section-title').allTextContents(),
      ]);
    expect(await texts(frame)).toEqual([
      'Qorvi Duzuzoz Urarud',
      ['Device Manager', 'Device Guides'],
      ['Documentation'],
    ]);
    // Laid out by the style sheet, and nothing in it takes the focus.
    const boxes = (shell: Locator) =>
      Promise.all(
        [
          '.app-sidebar',
          '.sidebar-brand-name',
          '.sidebar-brand-version',
          '.sidebar-nav-item.current',
          '.app-content',
        ].map((s) => shell.locator(s).first().boundingBox()),
      );
    const frameBoxes = await boxes(frame);
    expect(frameBoxes[0]?.width).toBeGreaterThan(100);
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);

    release();
    const live = page.locator('#root > .app-native-shell:not([data-shell-frame])');
    await live.waitFor();
    expect(await page.locator('#root > *').count()).toBe(1);
    // The live shell has the frame's texts and places, and more besides.
    const [brand, items, titles] = await texts(live);
    expect([brand, items.slice(0, 1), titles]).toEqual(['Qorvi Duzuzoz Urarud', ['Device Manager'], ['Documentation']]);
    expect(items).toContain('Device Guides');
    expect(await boxes(live)).toEqual(frameBoxes);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('outside the application window', () => {
  it("renders the shell with the stores' defaults and logs what it could not reach", async () => {
    const bare = new URL(pageUrl.href);
    bare.search = '';
    const { page, errors, console } = await openWithStorage(context, bare, {});
    const sidebar = page.getByRole('complementary', { name: 'Sidebar' });
    await sidebar.locator('.sidebar-brand').waitFor();
    await sidebar.getByRole('button', { name: 'Demo Controller (Vask), Demo' }).waitFor();
    await page.getByRole('heading', { name: 'Device Manager' }).waitFor();
    await expect
      .poll(() => console.some((l) => l === '[lan-status] could not subscribe: The page has no host bridge.'))
      .toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('credential records at rest', () => {
  it('keep a LAN key set through the page out of plain storage, and read it back after a reload', async () => {
    const { page } = await openWith({});
    await addProbe(page);
    await page.evaluate(async (key) => {
      const s = (window as unknown as ProbeWindow).qorviStores;
      await s.primeProtectedRecords();
      s.useLanStore.getState().setKey('AA:BB:CC:00:00:01', key);
      await s.protectedRecords.settled();
    }, LAN_KEY);

    const raw = await rawStorage(page, 'qorvi_lan_keys');
    expect(raw).not.toBeNull();
    expect(raw).not.toContain(LAN_KEY);
    expect(raw).not.toContain('AA:BB:CC');
    expect(Object.keys(JSON.parse(raw as string))).toEqual(['qorviSealed']);
    const everything = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(everything).not.toContain(LAN_KEY);

    await page.reload();
    await addProbe(page);
    const keys = await page.evaluate(async () => {
      const s = (window as unknown as ProbeWindow).qorviStores;
      await s.primeProtectedRecords();
      return s.useLanStore.getState().keyByDevice;
    });
    expect(keys).toEqual({ 'AA:BB:CC:00:00:01': LAN_KEY });
    // Sealed under the test host's key file, never the user's keyring; logged nowhere.
    expect((await stat(join(host.dir, 'secure-store.key'))).mode & 0o777).toBe(0o600);
    expect(host.stdout + host.stderr).not.toContain(LAN_KEY);
    await page.close();
  });

  it('read a record stored in the clear by an earlier version, then find it sealed', async () => {
    const token = JSON.stringify({ token_id: 'tok-1', token: 'hw-secret-token', label: 'Lab' });
    const { page } = await openWith({ qorvi_hardware_token: token });
    // The page unseals its records before the root renders; the plain one is sealed in its place.
    await expect.poll(() => rawStorage(page, 'qorvi_hardware_token')).toMatch(/^\{"qorviSealed":"/);
    expect(await rawStorage(page, 'qorvi_hardware_token')).not.toContain('hw-secret-token');

    await addProbe(page);
    const read = await page.evaluate(async () => {
      const s = (window as unknown as ProbeWindow).qorviStores;
      await s.primeProtectedRecords();
      return s.readProtected('qorvi_hardware_token');
    });
    expect(read).toBe(token);
    await page.close();
  });

  it('read a tampered record as absent and leave it in place', async () => {
    const tampered = JSON.stringify({ qorviSealed: 'qorvi-sealed:v1:file:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' });
    const { page, errors } = await openWith({ qorvi_cloud_session: tampered });
    await addProbe(page);
    const read = await page.evaluate(async () => {
      const s = (window as unknown as ProbeWindow).qorviStores;
      await s.primeProtectedRecords();
      return s.readProtected('qorvi_cloud_session');
    });
    expect(read).toBeNull();
    expect(await rawStorage(page, 'qorvi_cloud_session')).toBe(tampered);
    expect(errors).toEqual([]);
    await page.close();
  });
});
