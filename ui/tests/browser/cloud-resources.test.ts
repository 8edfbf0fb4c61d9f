// The Cloud Resources panel in Chromium against qorvi-testhost serving the
// page's test build, a simulated controller with both command
// characteristics, qorvi-sim-cloud as the cloud API and a stored session:
// the Audio and Configs tabs, then the Cloud Configuration tab registering
// the device, setting it up for remote monitoring, sending a test alert and
// removing it from the cloud.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { launchChromium, TestHost } from './harness';
import { SimCloud, type SimRoute } from './sim-cloud';

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const ID = 'AA:BB:CC:00:00:71';
const NAME = 'Vask Attic';
const SERIAL = 'V71';
const KEY_HEX = '71'.repeat(32);
const CLOUD_ID = 'dev-71';
const HW_TOKEN = 'hw-secret-token-0071';
const POLL = { timeout: 30_000 };

const iot = (provisioned: boolean, mqtt: string | null = null) => ({
  payload: JSON.stringify({ provisioned, thing_name: provisioned ? `qorvi-${SERIAL}` : null, mqtt_state: mqtt }),
});

const FLEET = {
  adapter: true,
  peripherals: [
    {
      id: ID,
      name: NAME,
      advertises: [V1],
      layout: 'both',
      rssi: -52,
      deviceInfo: { model: 'QV Vask 4', serial: SERIAL, auth_model: 3 },
      enrolledKeys: [KEY_HEX],
      files: {
        'spiffs:/show.json': JSON.stringify({ shows: [] }),
        'spiffs:/controller.json': JSON.stringify({
          peripherals: { outputs: [{ id: 1, type: 'relay', name: 'Lamp' }] },
        }),
        'spiffs:/system.json': JSON.stringify({ model: 'QV Vask 4', serial: SERIAL }),
      },
      replies: {
        // Not set up when the panel opens and when Set Up starts; provisioned
        // from the first poll after the device was told to provision.
        GET_IOT_STATUS: [iot(false), iot(false), iot(true)],
      },
      // The device's broker link comes up a while after it provisioned.
      after: { START_IOT_PROVISIONING: [{ event: 6, afterMs: 6_000 }] },
    },
  ],
};

const json = (method: string, target: string, body: unknown, status = 200): SimRoute => ({
  method,
  target,
  status,
  headers: [['Content-Type', 'application/json']],
  body: JSON.stringify(body),
});

const REGISTERED = {
  device_id: CLOUD_ID,
  label: NAME,
  model: 'QV Vask 4',
  serial_number: SERIAL,
  firmware: '1.0.0',
  controller_name: 'QV Vask 4',
  registered_at: 1_767_225_600,
  updated_at: null,
};

const OTHER = { ...REGISTERED, device_id: 'dev-9', label: 'Garage', serial_number: 'X9' };

const ROUTES: SimRoute[] = [
  json('GET', '/api/hardware/tokens', { tokens: [] }),
  json('POST', '/api/hardware/tokens', { token_id: 'tid-71', token: HW_TOKEN, label: NAME }),
  {
    method: 'GET',
    target: '/api/devices',
    // The account holds another device until this one registers.
    replies: [{ devices: [OTHER] }, { devices: [OTHER, REGISTERED] }].map((body) => ({
      status: 200,
      headers: [['Content-Type', 'application/json']] as Array<[string, string]>,
      body: JSON.stringify(body),
    })),
  },
  json('POST', '/api/devices', REGISTERED),
  { method: 'DELETE', target: `/api/devices/${CLOUD_ID}`, status: 204 },
  json('GET', '/api/storage/files?prefix=mp3s%2F', {
    files: [{ key: 'mp3s/thunder.mp3', size: 482_113, last_modified: 1_767_225_600 }],
  }),
  json('GET', '/api/storage/files?prefix=configs%2F', {
    files: [
      { key: `configs/${ID}/show.json`, size: 2_048, last_modified: 1_767_225_600 },
      { key: `configs/${ID}/trigger1.json`, size: 733, last_modified: 1_767_225_600 },
      { key: 'configs/AA:BB:CC:00:00:99/show.json', size: 99, last_modified: 1_767_225_600 },
    ],
  }),
  json('GET', '/mp3/files.json', ['audio/intro.mp3', 'door-creak.mp3', 'folder/']),
];

/** A token whose middle part names the user. */
const accessToken = `h.${Buffer.from(JSON.stringify({ sub: 'user-71' })).toString('base64url')}.s`;

let cloud: SimCloud;
let host: TestHost;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let page: Page;
const errors: string[] = [];
const consoleLines: string[] = [];
const dialogs: string[] = [];

beforeAll(async () => {
  cloud = await SimCloud.start(ROUTES);
  let url: URL;
  ({ host, url } = await TestHost.start({
    sim: FLEET,
    testBuild: true,
    args: ['--origin', `cloud=${cloud.origin}`, '--origin', `storage=${cloud.origin}`, '--ca-file', cloud.caFile],
    files: {
      'managed-ble-devices.json': JSON.stringify({ managedDeviceIds: [ID], managedDeviceNames: { [ID]: NAME } }),
      'ble-enrollment-keys.json': JSON.stringify({ [SERIAL]: KEY_HEX }),
    },
  }));
  browser = await launchChromium();
  // The page reaches nothing off loopback (a public audio address would be the one).
  await browser.context.route(
    (u) => !/^(https?|wss?):\/\/127\.\d+\.\d+\.\d+(:\d+)?\//.test(u.href),
    (route) => route.abort(),
  );
  page = await browser.context.newPage();
  page.setDefaultTimeout(15_000);
  await page.setViewportSize({ width: 1280, height: 800 });
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.accept();
  });
  await page.goto(url.href);
  await page.evaluate(
    ([id, name, token]) => {
      localStorage.clear();
      localStorage.setItem('qorvi_managed_devices', JSON.stringify([{ deviceId: id, name }]));
      localStorage.setItem('qorvi_connection_routes', JSON.stringify({ [id]: 'ble' }));
      localStorage.setItem(
        'qorvi_cloud_session',
        JSON.stringify({
          accessToken: token,
          refreshToken: null,
          idToken: 'id-token-71',
          expiresAt: Date.now() + 24 * 3_600_000,
          updatedAt: Date.now(),
        }),
      );
    },
    [ID, NAME, accessToken] as const,
  );
  await page.reload();
}, 90_000);

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

const sent = (command: string) => host.deviceRequests.filter((r) => r.command === command);
const cloudSeen = async () => (await cloud.requests()).map((r) => `${r.method} ${r.target}`);

const panel = () => page.getByRole('region', { name: 'Cloud Resources' });
const cloudTab = (name: string) =>
  panel().getByRole('tablist', { name: 'Cloud Resources tabs' }).getByRole('tab', { name, exact: true });
const card = (name: string) => panel().getByRole('region', { name, exact: true });

describe('the Cloud Resources panel', () => {
  it('lists the public library, the personal audio and this device’s configurations', async () => {
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(NAME) })
      .first()
      .click();
    // The device's files are read first (the workspace shows its loading state meanwhile).
    await expect.poll(() => host.stdout.includes(`[ble-cache] save: ${ID} key=controller`), POLL).toBe(true);
    await expect.poll(() => page.locator('main').getAttribute('data-loading'), POLL).toBeNull();
    await page
      .getByRole('navigation', { name: 'Workspace tabs' })
      .getByRole('tab', { name: 'Cloud Resources', exact: true })
      .click();
    expect(
      await panel().getByRole('tablist', { name: 'Cloud Resources tabs' }).getByRole('tab').allTextContents(),
    ).toEqual(['Audio', 'Configs', 'Cloud Configuration', 'Remote Commands']);
    const body = panel().getByRole('tabpanel');
    await expect
      .poll(() => body.locator('.cloud-file-name').allTextContents(), POLL)
      .toEqual(['intro.mp3', 'door-creak.mp3']);
    expect(await body.getByRole('button', { name: 'Play intro.mp3' }).textContent()).toBe('▶ Play');

    await body.getByRole('tab', { name: 'Personal' }).click();
    await expect.poll(() => body.locator('.cloud-file-name').allTextContents(), POLL).toEqual(['thunder.mp3']);

    await cloudTab('Configs').click();
    expect(await body.textContent()).toBe('Click Refresh to load config files.');
    await panel().getByRole('button', { name: 'Refresh' }).click();
    await expect
      .poll(() => body.locator('.cloud-file-name').allTextContents(), POLL)
      .toEqual(['show.json', 'trigger1.json']);
    expect(await body.locator('.cloud-file-size').allTextContents()).toEqual(['2.0 KB', '733 B']);
  }, 60_000);

  it('registers the device and tells it its cloud id over the legacy characteristic', async () => {
    await cloudTab('Cloud Configuration').click();
    const account = card('Cloud Account');
    await expect.poll(() => account.textContent(), POLL).toContain('Not connected');
    const connect = account.getByRole('button', { name: 'Connect to Cloud' });
    await expect.poll(() => connect.isDisabled(), POLL).toBe(false);
    await connect.click();
    await expect.poll(() => account.textContent(), POLL).toContain(`Registered — ID: ${CLOUD_ID}`);
    await expect.poll(() => account.textContent(), POLL).toContain(`${NAME} · ${SERIAL}`);
    expect(await account.locator('.cloud-badge').textContent()).toBe('Connected');
    expect(await account.getByRole('button', { name: 'Update Registration' }).isVisible()).toBe(true);
    expect(await cloudSeen()).toContain('POST /api/devices');
    await expect
      .poll(() => sent('SET_DEVICE_ID'), POLL)
      .toEqual([{ device: ID, command: 'SET_DEVICE_ID', opcode: null, line: true, body: CLOUD_ID }]);
  }, 60_000);

  it('sets the device up for remote monitoring until its link is Active', async () => {
    const monitoring = card('Remote Monitoring');
    await expect.poll(() => monitoring.textContent(), POLL).toContain('Not set up');
    await monitoring.getByRole('button', { name: 'Set Up' }).click();
    await expect.poll(() => monitoring.textContent(), POLL).toContain('Active');
    expect(await cloudSeen()).toContain('POST /api/hardware/tokens');
    expect(sent('SET_HARDWARE_TOKEN').map((r) => r.body)).toEqual(['<redacted>']);
    expect(sent('START_IOT_PROVISIONING')).toHaveLength(1);
    expect(await monitoring.getByRole('button', { name: 'Check Connection' }).isVisible()).toBe(true);
    // The token reaches no log line, of the page or of the back end.
    for (const line of [...consoleLines, ...host.stdout.split('\n'), ...host.stderr.split('\n')])
      expect(line).not.toContain(HW_TOKEN);
  }, 60_000);

  it('sends a test alert', async () => {
    const alerts = card('Test Alerts');
    const send = alerts.getByRole('button', { name: 'Send Test Alert' });
    await expect.poll(() => send.isDisabled(), POLL).toBe(false);
    await send.click();
    await expect.poll(() => alerts.textContent(), POLL).toContain('Alert sent');
    expect(sent('TEST_ALERT')).toHaveLength(1);
  }, 60_000);

  it('removes the device from the cloud once confirmed, wiping its credentials', async () => {
    await card('Remove from Cloud').getByRole('button', { name: 'Remove from Cloud' }).click();
    await expect.poll(() => cloudSeen(), POLL).toContain(`DELETE /api/devices/${CLOUD_ID}`);
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0]?.split('\n').slice(0, 4)).toEqual([
      'De-register this device from the cloud?',
      '',
      'This will:',
      '• Wipe all credentials from device NVS (token, IoT cert, key, CA, endpoint)',
    ]);
    expect(sent('CLEAR_CREDENTIALS')).toHaveLength(1);
    expect(errors).toEqual([]);
  }, 60_000);
});
