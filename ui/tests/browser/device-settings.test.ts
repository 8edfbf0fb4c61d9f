// The device settings tabs in Chromium against qorvi-testhost serving the
// page's test build, a simulated v1 controller and the stand-in cloud: WiFi
// Settings (configuration, status poll, scan, join without the password
// reaching any log, a status read that a reply to another command does not
// end), About (the sections, rename, clock, update check and install with
// its progress events), the Diagnostics tab and the factory reset; then a
// text controller's status read that it refuses after one good status, the
// demo device's About tab, and an update over the network followed until the
// controller drops off to reboot.

import { get } from 'node:http';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import {
  addProbe,
  hostSuite,
  loadWithBleDevice,
  launchChromium,
  TestHost,
  type DeviceRequest,
  type ProbeWindow,
} from './harness';
import { SimCloud } from './sim-cloud';
import { SimLan } from './sim-lan';

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const ID = 'AA:BB:CC:00:00:61';
const NAME = 'Vask Lab';
const SERIAL = 'V61';
const KEY_HEX = '6b'.repeat(32);
const PASSWORD = 'pa55-"w0rd"-🔑';
const SHA = 'c3'.repeat(32);

const status = (connected: boolean) =>
  JSON.stringify(
    connected
      ? { connected: true, mode: 'station', ssid: 'Lab', ip: '10.0.0.9', rssi: -61 }
      : { connected: false, mode: 'station' },
  );

const FLEET = {
  adapter: true,
  peripherals: [
    {
      id: ID,
      name: NAME,
      advertises: [V1],
      layout: 'v1',
      rssi: -55,
      deviceInfo: { model: 'QV Vask 4', serial: SERIAL, auth_model: 3 },
      enrolledKeys: [KEY_HEX],
      buildInfo: { version: '2.0.0', build: 'b17', hw_variant: 'qv4' },
      files: {
        'spiffs:/show.json': JSON.stringify({ shows: [] }),
        'spiffs:/controller.json': JSON.stringify({
          flash: 16,
          modules: { rtc: true },
          peripherals: {
            outputs: [
              { id: 1, type: 'relay' },
              { id: 2, type: 'relay' },
            ],
            intputs: [{}],
          },
        }),
        'spiffs:/system.json': JSON.stringify({
          model: 'QV Vask 4',
          serial: SERIAL,
          release_date: '2026-03-01',
          company: 'Qorvi',
        }),
      },
      replies: {
        GET_WIFI: { payload: JSON.stringify({ type: 'station', ssid: 'Old', password: 'old-secret', enabled: true }) },
        GET_WIFI_STATUS: [...Array(5).fill({ payload: status(false) }), { payload: status(true) }],
        SCAN_WIFI: {
          payload: JSON.stringify([
            { ssid: 'Lab', rssi: -61, secure: true },
            { ssid: 'Guest', rssi: -78, secure: false },
          ]),
        },
        GET_TIME: {
          payload: JSON.stringify({ unix: 1_767_225_600, iso: '2026-01-01T00:00:00Z', temp_c: 22.5, running: true }),
        },
        GET_STORAGE: {
          payload: JSON.stringify({
            sdcard: { total_kb: 1024, used_kb: 256 },
            spiffs: { total_kb: 2048, used_kb: 1900 },
          }),
        },
        GET_DIAGNOSTICS: {
          payload: JSON.stringify({
            firmware: '2.0.0',
            uptime_ms: 3_723_000,
            free_heap: 123_456,
            errors: [],
            warnings: ['sd_slow'],
            output_amperage: { output1: 0.42 },
          }),
        },
        GET_WARNINGS: { payload: JSON.stringify({ seq: 3, warnings: [{ t: 1500, msg: 'brownout on 5V' }] }) },
      },
      after: {
        OTA_BEGIN_URL: [
          { event: 10, payload: '{"ota":"progress","pct":40}', afterMs: 300 },
          { event: 10, payload: '{"ota":"complete"}', afterMs: 4000 },
        ],
      },
    },
  ],
};

const latest = (variant: string, version: string) => ({
  method: 'GET',
  target: `/firmware/latest?variant=${variant}`,
  headers: [['Content-Type', 'application/json']] as Array<[string, string]>,
  body: JSON.stringify({
    version,
    url: `https://fw.example.test/${variant}-${version}.bin`,
    variant,
    sha256: SHA,
    size: 1_234_567,
    release_notes: 'Faster scans.',
    released_at: null,
  }),
});

const POLL = { timeout: 30_000 };

const LAN = {
  deviceId: 'AA:BB:CC:00:00:62',
  name: 'Lan Vask',
  serial: 'QV4-LAN-0062',
  key: Buffer.alloc(32, 0x62).toString('base64'),
};

let cloud: SimCloud;
let lan: SimLan;
let host: TestHost;
let url: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let page: Page;
const consoleLines: string[] = [];
const errors: string[] = [];

beforeAll(async () => {
  cloud = await SimCloud.start([latest('qv4', '2.1.0'), latest('qorvi-vask', '2.5.0')]);
  lan = await SimLan.start([
    {
      serial: LAN.serial,
      key: LAN.key,
      buildInfo: { version: '2.0.0', build: 'l3', hw_variant: 'qv4' },
      files: {
        'show.json': JSON.stringify({ shows: [] }),
        'controller.json': JSON.stringify({ peripherals: { outputs: [{ id: 1, type: 'relay' }] } }),
        'system.json': JSON.stringify({ model: 'QV Vask 4', serial: LAN.serial }),
      },
      acks: {
        // Downloading, then the controller reboots: three reads lose contact.
        ota_status: [{ data: { active: true, state: 'downloading', pct: 40 } }, 'close'],
        get_storage: { data: { sdcard: { mounted: false }, spiffs: { total_kb: 1024, used_kb: 256, free_kb: 768 } } },
      },
    },
  ]);
  ({ host, url } = await TestHost.start({
    sim: FLEET,
    testBuild: true,
    args: ['--origin', `cloud=${cloud.origin}`, '--ca-file', cloud.caFile, '--mdns-target', lan.mdns],
    files: {
      'managed-ble-devices.json': JSON.stringify({ managedDeviceIds: [ID], managedDeviceNames: { [ID]: NAME } }),
      'ble-enrollment-keys.json': JSON.stringify({ [SERIAL]: KEY_HEX }),
    },
  }));
  browser = await launchChromium();
  page = await browser.context.newPage();
  page.setDefaultTimeout(15_000);
  await page.setViewportSize({ width: 1280, height: 800 });
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.clock.install();
  await loadWithBleDevice(page, url, { id: ID, name: NAME });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
  await lan?.stop();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

function requests(): DeviceRequest[] {
  return host.deviceRequests;
}
const count = (command: string) => requests().filter((r) => r.command === command).length;
const statusLine = () => page.getByRole('status', { name: 'Status line' });
const tab = (name: string) =>
  page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name, exact: true });

/** The status of a GET of `path`, sent as it is written. */
const statusOf = (path: string) =>
  new Promise<number>((resolve, reject) => {
    get({ host: url.hostname, port: url.port, path }, (res) => {
      res.resume();
      resolve(res.statusCode ?? 0);
    }).on('error', reject);
  });

describe('a Bluetooth controller’s settings', () => {
  it('opens with every tab of the test build', async () => {
    // The host serves the test build's own files and nothing beside them.
    expect(await statusOf('/')).toBe(200);
    expect(await statusOf('/../test-page.stamp')).toBe(404);
    expect(await statusOf('/%2e%2e/test-page.stamp')).toBe(404);
    expect(await statusOf('/assets/../index.html?x=1')).toBe(404);
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(NAME) })
      .first()
      .click();
    await expect.poll(() => page.locator('main').getAttribute('data-loading'), POLL).toBeNull();
    await expect
      .poll(() => page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab').allTextContents(), POLL)
      .toEqual([
        'Show Editor',
        'Manual Testing',
        'WiFi Settings',
        'Cloud Resources',
        'Storage',
        'LoRa Mesh',
        'Qorvi Mesh',
        'Diagnostics',
        'About',
      ]);
  }, 90_000);

  // Left out until mended: on a fresh clone the GET_WIFI answer never seeds the network name in this case (it
  // passes in a build tree that ran the suite before), so it cannot tell a fault in the screen from one in its set-up.
  it('reads the WiFi configuration once and polls the status every 5 s of the page clock', async () => {
    await tab('WiFi Settings').click();
    const screen = page.getByRole('region', { name: 'WiFi Settings' });
    await expect.poll(() => screen.getByPlaceholder('Network name').inputValue(), POLL).toBe('Old');
    await expect.poll(() => count('GET_WIFI_STATUS'), POLL).toBeGreaterThanOrEqual(1);
    expect(count('GET_WIFI')).toBe(1);
    await page.clock.pauseAt(Date.now() + 1000);
    const before = count('GET_WIFI_STATUS');
    await page.clock.runFor(5_000);
    await expect.poll(() => count('GET_WIFI_STATUS'), POLL).toBe(before + 1);
    await page.clock.runFor(5_000);
    await expect.poll(() => count('GET_WIFI_STATUS'), POLL).toBe(before + 2);
    await page.clock.resume();
    expect(count('GET_WIFI')).toBe(1);
    expect(await screen.getByRole('switch').textContent()).toBe('WiFi On');
  }, 60_000);

  it('lists the scanned networks and joins one, the password kept out of every log', async () => {
    await tab('WiFi Settings').click();
    const screen = page.getByRole('region', { name: 'WiFi Settings' });
    await screen.getByRole('button', { name: 'Scan', exact: true }).click();
    const nearby = screen.getByLabel('Nearby Networks');
    await expect.poll(() => nearby.locator('.wifi-network-name').allTextContents(), POLL).toEqual(['Lab', 'Guest']);
    await expect.poll(() => statusLine().textContent(), POLL).toBe('WiFi scan complete — 2 networks found.');
    await nearby.getByRole('button', { name: /Lab/ }).click();
    await screen.getByPlaceholder('Wi-Fi password').fill(PASSWORD);
    await screen.getByRole('button', { name: 'Connect', exact: true }).click();
    await expect.poll(() => statusLine().textContent(), POLL).toMatch(/^Connecting to "Lab"… \(\d+s\)$/);
    await expect.poll(() => statusLine().textContent(), POLL).toBe('Connected to "Lab" — IP: 10.0.0.9.');
    // The controller got the configuration; the host reports its body redacted, and no line holds the password.
    expect(
      requests()
        .filter((r) => r.command === 'SET_WIFI')
        .map((r) => r.body),
    ).toEqual(['<redacted>']);
    expect(consoleLines.filter((l) => l.includes('pa55'))).toEqual([]);
    expect((host.stdout + host.stderr).split('\n').filter((l) => l.includes('pa55'))).toEqual([]);
    await nearby.getByText('Connected — 10.0.0.9').waitFor();
  }, 60_000);

  it('ends Refresh Status on the status though the device answers another command before the first re-read', async () => {
    await tab('WiFi Settings').click();
    const screen = page.getByRole('region', { name: 'WiFi Settings' });
    const refresh = await screen.getByRole('button', { name: 'Refresh Status', exact: true }).elementHandle();
    if (!refresh) throw new Error('no Refresh Status');
    const idle = () =>
      refresh.evaluate((el) => el.textContent === 'Refresh Status' && !el.matches(':disabled, [aria-disabled="true"]'));
    // The page clock stands still (from a moment after its own now): the read's first re-read waits for it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 2000);
    await expect.poll(idle, POLL).toBe(true);
    const before = count('GET_WIFI_STATUS');
    await refresh.click();
    await expect.poll(() => count('GET_WIFI_STATUS'), POLL).toBeGreaterThan(before);
    // The page has the answer to the status request (the status is filed and the button is idle again) ...
    await expect.poll(idle, POLL).toBe(true);
    // ... and then the device answers another command, sent from outside the page.
    const sent = await fetch(new URL('/ipc', url), {
      method: 'POST',
      headers: { Authorization: `Bearer ${url.searchParams.get('token') ?? ''}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'send_ble_command', args: { deviceId: ID, commandText: 'GET_TIME' } }),
    });
    expect(sent.status).toBe(200);
    // Every re-read of the status's time, with the page's status polls among them.
    try {
      await page.clock.runFor(11_000);
    } finally {
      await page.clock.resume();
    }
    await expect.poll(() => statusLine().textContent(), POLL).toBe('WiFi status updated.');
    expect(await screen.getByLabel('WiFi status').textContent()).toContain('IP: 10.0.0.9');
  }, 60_000);

  it('shows the About sections, renames the device and reads its clock', async () => {
    await tab('About').click();
    const about = page.getByRole('region', { name: 'About' });
    const info = about.getByRole('region', { name: 'Device Information' });
    await expect.poll(() => info.textContent(), POLL).toContain('QV Vask 4');
    expect(await info.textContent()).toContain('V61');
    expect(await info.textContent()).toContain('2026-03-01');
    expect(await info.textContent()).toContain('2.0.0');
    expect(await about.getByRole('region', { name: 'Hardware' }).textContent()).toContain('2 (relay)');
    expect(await about.getByRole('region', { name: 'Firmware', exact: true }).textContent()).toContain('b17');
    expect(await about.getByRole('region', { name: 'Network Information' }).textContent()).toContain('Connected — Lab');

    await info.getByRole('button', { name: 'Rename' }).click();
    const input = info.getByLabel('Device name');
    await input.fill('   ');
    expect(await info.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await input.fill('A name of 25 characters!!');
    expect(await input.inputValue()).toBe('A name of 25 charact');
    await input.fill('Lab 2');
    await input.press('Enter');
    await expect.poll(() => statusLine().textContent(), POLL).toBe('Device renamed to "Lab 2".');
    expect(
      requests()
        .filter((r) => r.command === 'SET_NAME')
        .map((r) => JSON.parse(r.body ?? '{}')),
    ).toEqual([{ name: 'Lab 2' }]);

    const clock = about.getByRole('region', { name: 'Real-Time Clock (DS3231)' });
    await clock.getByLabel('Timezone').selectOption('UTC');
    await clock.getByRole('button', { name: 'Read Clock' }).click();
    await expect.poll(() => clock.textContent(), POLL).toContain('2026-01-01  00:00');
    expect(await clock.textContent()).toContain('22.5 °C');
  }, 60_000);

  it('checks for an update against the cloud and installs it over the device’s WiFi', async () => {
    const update = page.getByRole('region', { name: 'Firmware Update' });
    await update.getByRole('button', { name: 'Check for Update' }).click();
    await expect.poll(() => update.textContent(), POLL).toContain('Update available: v2.1.0');
    expect((await cloud.requests()).map((r) => `${r.method} ${r.target}`)).toContain(
      'GET /firmware/latest?variant=qv4',
    );
    await update.getByRole('button', { name: 'Install Update' }).click();
    const banner = update.getByLabel('Update progress');
    await expect.poll(() => banner.textContent(), POLL).toBe('Downloading… 40%');
    await expect.poll(() => banner.textContent(), POLL).toBe('✓ Complete — device rebooting');
    const begin = requests().find((r) => r.command === 'OTA_BEGIN_URL');
    expect(JSON.parse(begin?.body ?? '{}')).toEqual({
      url: 'https://fw.example.test/qv4-2.1.0.bin',
      variant: 'qv4',
      sha256: SHA,
      size: 1_234_567,
    });
  }, 60_000);

  it('reads a diagnostic snapshot and follows the warnings on the Diagnostics tab', async () => {
    await tab('Diagnostics').click();
    const diag = page.getByRole('region', { name: 'Diagnostics' });
    await diag.getByRole('region', { name: 'Device Snapshot' }).getByRole('button', { name: 'Read' }).click();
    const snapshot = diag.getByRole('region', { name: 'Device Snapshot' });
    await expect.poll(() => snapshot.textContent(), POLL).toContain('1h 2m');
    expect(await snapshot.textContent()).toContain('120.6 KB');
    expect(await snapshot.textContent()).toContain('O1: 0.42 A');
    const warnings = diag.getByRole('region', { name: 'Device Warnings' });
    await expect.poll(() => warnings.textContent(), POLL).toContain('Device Warnings · seq 3');
    expect(await warnings.textContent()).toContain('1.5s');
    expect(await warnings.textContent()).toContain('brownout on 5V');
  }, 60_000);

  it('factory-resets the device and forgets it', async () => {
    await tab('About').click();
    const about = page.getByRole('region', { name: 'About' });
    await about.getByRole('region', { name: 'Danger Zone' }).getByRole('button', { name: 'Factory Reset' }).click();
    const dialog = page.getByRole('dialog', { name: 'Factory Reset Device' });
    expect(await dialog.textContent()).toContain(
      'This will wipe the bond on Lab 2. The device will need to be re-adopted. This cannot be undone.',
    );
    await dialog.getByRole('button', { name: 'Factory Reset' }).click();
    await expect.poll(() => statusLine().textContent(), POLL).toBe('Lab 2 was factory reset and removed.');
    await dialog.waitFor({ state: 'hidden' });
    expect(await page.evaluate(() => localStorage.getItem('qorvi_managed_devices'))).toBe('[]');
    expect(errors).toEqual([]);
  }, 60_000);
});

/** The usage each storage card of About shows, once the cards are there. */
async function storageUsage(about: ReturnType<Page['getByRole']>): Promise<string[]> {
  const section = about.getByRole('region', { name: 'Storage Information' });
  // The wait names the cards it waited for when it expires: About still loading the record.
  await section.locator('.settings-card').first().waitFor(POLL);
  return section
    .locator('.settings-card')
    .evaluateAll((cards) =>
      cards.map((c) => `${c.getAttribute('aria-label')}: ${c.querySelector('strong, .hint')?.textContent}`),
    );
}

// A controller that speaks only text lines. The page's own load of such a
// device sends several lines at once, which the device's answers cannot be
// told apart by, so the status read runs on the page's environment here, on a
// page that holds no managed device.
const TEXT = { id: 'AA:BB:CC:00:00:64', name: 'Vask Text' };
const TEXT_FLEET = {
  adapter: true,
  peripherals: [
    {
      id: TEXT.id,
      name: TEXT.name,
      advertises: ['12345678-1234-1234-1234-123456789abc'],
      layout: 'legacy',
      legacy: { GET_WIFI_STATUS: [{ status: 'OK' }, { data: status(true) }] },
    },
  ],
};

describe('a text controller’s WiFi status', () => {
  const suite = hostSuite({ sim: TEXT_FLEET });

  it('is not taken from an earlier status when the device answers ERROR to the next read', async () => {
    const page = await suite.browser.context.newPage();
    await page.goto(suite.url.href);
    await addProbe(page);
    // The radio lists the controller once a scan has seen it.
    await page.evaluate(() => (window as unknown as ProbeWindow).qorviProbe.startBleScan());
    await page.clock.install();
    /** Runs Refresh Status on the page; answers the status line's texts, in order. */
    const refresh = async () => {
      const said = page.evaluate(async (deviceId) => {
        const { pageTabEnv, createWifiMarks, wifiOperations } = (window as unknown as ProbeWindow).qorviWifi;
        const texts: string[] = [];
        const stop = pageTabEnv.ble.subscribe((s, prev) => {
          if (s.scanMessage !== prev.scanMessage) texts.push(s.scanMessage);
        });
        await wifiOperations(pageTabEnv, createWifiMarks()).handleGetWifiStatus(deviceId);
        stop();
        return texts;
      }, TEXT.id);
      // The re-reads' waits pass on the page's clock, each as soon as the read before it came back.
      let done = false;
      const end = () => (done = true);
      void said.then(end, end);
      for (let waited = 0; !done && waited < 20_000; waited += 500) await page.clock.runFor(500);
      return said;
    };
    const reads = () => suite.host.deviceRequests.filter((r) => r.command === 'GET_WIFI_STATUS').length;

    expect(await refresh()).toEqual([`Getting WiFi status from ${TEXT.id}…`, 'WiFi status updated.']);
    await suite.host.answerError(TEXT.id, 'GET_WIFI_STATUS');
    expect(await refresh()).toEqual([
      `Getting WiFi status from ${TEXT.id}…`,
      `Could not read the WiFi status from ${TEXT.id}.`,
    ]);
    expect(reads()).toBe(2);
    expect(suite.host.stdout).toContain(`[notification] STATUS from ${TEXT.id}: "ERROR"`);
    await page.close();
  }, 60_000);
});

describe('the demo device’s About tab', () => {
  it('refuses storage refresh off Bluetooth and reports the demo’s refusal of an update', async () => {
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: /Demo Controller \(Vask\)/ })
      .click();
    await tab('About').click();
    const about = page.getByRole('region', { name: 'About' });
    const refresh = about.getByRole('button', { name: 'Refresh Storage' });
    expect(await refresh.isDisabled()).toBe(true);
    expect(await refresh.getAttribute('title')).toBe('Storage refresh (GET_STORAGE) is only available over Bluetooth');
    // About reads the demo's storage record itself; it counts no kilobytes, so its usage is unknown.
    expect(await storageUsage(about)).toEqual(['SD Card Storage: Not available', 'Internal Storage: Not available']);
    const update = about.getByRole('region', { name: 'Firmware Update' });
    await update.getByRole('button', { name: 'Check for Update' }).click();
    await expect.poll(() => update.textContent(), POLL).toContain('Update available: v2.5.0');
    await update.getByRole('button', { name: 'Install Update' }).click();
    await expect
      .poll(() => update.getByLabel('Update progress').textContent(), POLL)
      .toBe(
        "The update couldn't be completed (ota_begin_url rejected: not available on the demo device). Please try again.",
      );
    expect(await statusLine().textContent()).toBe(
      'OTA failed to start: ota_begin_url rejected: not available on the demo device',
    );
    expect(errors).toEqual([]);
  }, 60_000);
});

describe('an update over the network', () => {
  it('is followed until the controller drops off to reboot', async () => {
    await page.evaluate(
      ([d, port]) => {
        const managed = JSON.parse(localStorage.getItem('qorvi_managed_devices') ?? '[]') as unknown[];
        localStorage.setItem(
          'qorvi_managed_devices',
          JSON.stringify([...managed, { deviceId: d.deviceId, name: d.name }]),
        );
        localStorage.setItem('qorvi_connection_routes', JSON.stringify({ [d.deviceId]: 'wifi' }));
        localStorage.setItem(
          'qorvi_lan_endpoints',
          JSON.stringify({ [d.deviceId]: { ip: '127.0.0.1', tcpPort: port, udpPort: 5885, serial: d.serial } }),
        );
        localStorage.setItem('qorvi_lan_keys', JSON.stringify({ [d.deviceId]: d.key }));
      },
      [LAN, lan.port(LAN.serial)] as const,
    );
    await page.reload();
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(LAN.name) })
      .first()
      .click();
    await expect.poll(() => page.locator('main').getAttribute('data-loading'), POLL).toBeNull();
    await tab('About').click();
    expect(await storageUsage(page.getByRole('region', { name: 'About' }))).toEqual([
      'SD Card Storage: Not available',
      'Internal Storage: 256.0 KB / 1.0 MB',
    ]);
    expect(lan.requests(LAN.serial).filter((r) => r.command === 'get_storage')).toHaveLength(1);
    const update = page.getByRole('region', { name: 'Firmware Update' });
    const check = update.getByRole('button', { name: 'Check for Update' });
    await expect.poll(() => check.isDisabled(), POLL).toBe(false);
    await check.click();
    await expect.poll(() => update.textContent(), POLL).toContain('Update available: v2.1.0');
    await update.getByRole('button', { name: 'Install Update' }).click();
    await expect
      .poll(() => statusLine().textContent(), POLL)
      .toBe(`Update accepted by ${LAN.deviceId} — downloading over its WiFi…`);
    const banner = update.getByLabel('Update progress');
    await expect.poll(() => banner.textContent(), POLL).toBe('Downloading… 40%');
    await expect.poll(() => banner.textContent(), POLL).toBe('✓ Complete — device rebooting');
    const seen = lan.requests(LAN.serial);
    expect(seen.find((r) => r.command === 'ota_begin_url')?.args).toEqual({
      url: 'https://fw.example.test/qv4-2.1.0.bin',
      variant: 'qv4',
      sha256: SHA,
    });
    const closed = seen.filter((r) => r.command === 'ota_status').map((r) => r.closed);
    expect(closed[0]).toBe(false);
    expect(closed.length).toBeGreaterThanOrEqual(4);
    expect(closed.slice(1).every(Boolean)).toBe(true);
    expect(errors).toEqual([]);
  }, 90_000);
});
