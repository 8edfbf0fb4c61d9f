// The Remote Commands tab of the Cloud Resources panel in Chromium, against
// qorvi-testhost (the page's test build), a simulated v1 controller and
// qorvi-sim-cloud with a registered device in the account; live control
// against Debian's mosquitto behind a TLS front, the broker's host name
// mapped to it in Chromium. The identity pool is answered through the
// browser's request routing at its ".invalid" host, as the service would.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page, Request, Route } from 'playwright-core';

import { Broker } from './broker';
import { launchChromium, TestHost, type DeviceRequest } from './harness';
import { SimCloud, type SimRoute } from './sim-cloud';

// The settings as the page's test build has them.
(globalThis as { QORVI_TEST_SWITCHES?: boolean }).QORVI_TEST_SWITCHES = true;
const { CLOUD_IDENTITY_POOL_ENDPOINT, CLOUD_IDENTITY_POOL_ID, IOT_ENDPOINT, STORAGE_KEYS } =
  await import('../../src/constants/storage-keys');

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const ID = 'AA:BB:CC:00:00:71';
const NAME = 'Remote Lab';
const SERIAL = 'R71';
const KEY_HEX = '7c'.repeat(32);
const CLOUD_ID = 'dev-r71';
const THING = `qorvi-${SERIAL}`;
const POLL = { timeout: 30_000 };

const FLEET = {
  adapter: true,
  peripherals: [
    {
      id: ID,
      name: NAME,
      advertises: [V1],
      layout: 'v1',
      rssi: -50,
      deviceInfo: { model: 'QV Remote 4', serial: SERIAL, auth_model: 3 },
      enrolledKeys: [KEY_HEX],
      files: {
        'spiffs:/show.json': JSON.stringify({ shows: [] }),
        'spiffs:/controller.json': JSON.stringify({
          peripherals: {
            outputs: [
              { id: 1, name: 'Lamp', type: 'relay' },
              { id: 'output-2', name: 'Fan', type: 'relay' },
              { id: 'lift', name: 'Lift', type: 'motor' },
            ],
          },
        }),
        'spiffs:/system.json': JSON.stringify({ model: 'QV Remote 4', serial: SERIAL }),
      },
    },
  ],
};

const jsonRoute = (method: string, target: string, body: unknown, status = 200): SimRoute => ({
  method,
  target,
  status,
  headers: [['Content-Type', 'application/json']],
  body: JSON.stringify(body),
});

const record = (more: Record<string, unknown>) => ({
  command_id: 'c1',
  command: 'identify',
  status: 'sent',
  sent_at: 1_767_225_600,
  ...more,
});

const ROUTES: SimRoute[] = [
  jsonRoute('GET', '/api/hardware/tokens', { tokens: [] }),
  jsonRoute('GET', '/api/storage/files?prefix=mp3s%2F', { files: [] }),
  jsonRoute('GET', `/api/storage/files?prefix=configs%2F${ID.replace(/:/g, '%3A')}%2F`, { files: [] }),
  jsonRoute('GET', '/api/devices', {
    devices: [
      {
        device_id: CLOUD_ID,
        label: NAME,
        model: 'QV Remote 4',
        serial_number: SERIAL,
        firmware: '1.0.0',
        controller_name: 'qv4',
        registered_at: 1_767_225_600,
        updated_at: null,
      },
    ],
  }),
  // The first command is queued; every later one is refused: the device is not provisioned.
  {
    method: 'POST',
    target: `/api/devices/${CLOUD_ID}/commands`,
    replies: [
      { status: 201, headers: [['Content-Type', 'application/json']], body: JSON.stringify(record({})) },
      { status: 409, reason: 'Conflict', body: '{"error":"device_not_provisioned"}' },
    ],
  },
  // Acknowledged on the third status read.
  {
    method: 'GET',
    target: `/api/devices/${CLOUD_ID}/commands/c1`,
    replies: [
      { headers: [['Content-Type', 'application/json']], body: JSON.stringify(record({})) },
      { headers: [['Content-Type', 'application/json']], body: JSON.stringify(record({})) },
      {
        headers: [['Content-Type', 'application/json']],
        body: JSON.stringify(
          record({
            status: 'acked',
            ack_status: 'ok',
            data: Buffer.from('{"blinks":3}').toString('base64'),
            data_encoding: 'base64',
          }),
        ),
      },
    ],
  },
  jsonRoute('GET', `/api/devices/${CLOUD_ID}/commands`, {
    commands: [
      record({ status: 'acked', ack_status: 'ok' }),
      record({ command_id: 'c0', command: 'reboot', status: 'acked', ack_status: 'error', ack_detail: 'busy' }),
      record({ command_id: 'c2', command: 'stop_all' }),
    ],
  }),
  jsonRoute('POST', '/api/iot/live-control', { granted: true }),
];

let broker: Broker;
let cloud: SimCloud;
let host: TestHost;
let url: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let page: Page;
const errors: string[] = [];
const consoleLines: string[] = [];
/** Bodies the identity pool received, by operation. */
const identityCalls: Array<{ target: string | null; body: unknown }> = [];
/** Requests off loopback that nothing answers. */
const leaked: string[] = [];

const isLoopback = (address: string) => /^(https?|wss?):\/\/127\.\d+\.\d+\.\d+(:\d+)?\//.test(address);

async function answerIdentityPool(route: Route, request: Request): Promise<void> {
  const cors = {
    'Access-Control-Allow-Origin': (await request.headerValue('origin')) ?? '*',
    'Access-Control-Allow-Methods': 'POST, OPTIONS',
    'Access-Control-Allow-Headers': 'content-type, x-amz-target',
  };
  if (request.method() === 'OPTIONS') {
    await route.fulfill({ status: 204, headers: cors });
    return;
  }
  const target = await request.headerValue('x-amz-target');
  identityCalls.push({ target, body: JSON.parse(request.postData() ?? 'null') as unknown });
  const body =
    target === 'AWSCognitoIdentityService.GetId'
      ? { IdentityId: 'us-east-1:live-1' }
      : {
          IdentityId: 'us-east-1:live-1',
          Credentials: {
            AccessKeyId: 'ASIALIVE',
            SecretKey: 'live-secret',
            SessionToken: 'live-session-token',
            Expiration: Date.now() / 1000 + 3600,
          },
        };
  await route.fulfill({
    status: 200,
    headers: { ...cors, 'Content-Type': 'application/x-amz-json-1.1' },
    body: JSON.stringify(body),
  });
}

beforeAll(async () => {
  expect(new URL(CLOUD_IDENTITY_POOL_ENDPOINT).hostname).toMatch(/\.invalid$/);
  expect(IOT_ENDPOINT).toMatch(/\.invalid$/);
  broker = await Broker.start(IOT_ENDPOINT);
  cloud = await SimCloud.start(ROUTES);
  ({ host, url } = await TestHost.start({
    sim: FLEET,
    testBuild: true,
    args: ['--origin', `cloud=${cloud.origin}`, '--ca-file', cloud.caFile],
    files: {
      'managed-ble-devices.json': JSON.stringify({ managedDeviceIds: [ID], managedDeviceNames: { [ID]: NAME } }),
      'ble-enrollment-keys.json': JSON.stringify({ [SERIAL]: KEY_HEX }),
    },
  }));
  browser = await launchChromium(broker.chromiumArgs);
  // Later routes are asked first: the identity pool, then everything else off loopback
  // (the broker's WebSocket is not routed: it goes to the mapped front).
  await browser.context.route(
    (u) => !isLoopback(u.href),
    (route) => {
      leaked.push(route.request().url());
      return route.abort();
    },
  );
  await browser.context.route(`${CLOUD_IDENTITY_POOL_ENDPOINT}**`, answerIdentityPool);
  page = await browser.context.newPage();
  page.setDefaultTimeout(15_000);
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.clock.install();
  await page.goto(url.href);
  await page.evaluate(
    ([id, name, sessionKey]) => {
      localStorage.clear();
      localStorage.setItem('qorvi_managed_devices', JSON.stringify([{ deviceId: id, name }]));
      localStorage.setItem('qorvi_connection_routes', JSON.stringify({ [id]: 'ble' }));
      localStorage.setItem(
        sessionKey,
        JSON.stringify({
          accessToken: 'remote-access',
          refreshToken: 'remote-refresh',
          idToken: 'remote-id',
          expiresAt: Date.now() + 3_600_000,
          updatedAt: Date.now(),
        }),
      );
    },
    [ID, NAME, STORAGE_KEYS.cloudSession] as const,
  );
  await page.reload();
}, 90_000);

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
  await broker?.stop();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

const deviceRequests = (): DeviceRequest[] => host.deviceRequests;

const seen = async () => (await cloud.requests()).map((r) => `${r.method} ${r.target}`);
const region = (name: string) => page.getByRole('region', { name, exact: true });

describe('the Remote Commands tab', () => {
  it('opens for the registered device of the timeline device', async () => {
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(NAME) })
      .first()
      .click();
    // The device connects and loads; then its Cloud Resources panel, on the Remote Commands tab.
    const quick = region('Quick Commands');
    const identify = quick.getByRole('button', { name: 'Identify (blink LED)' });
    await expect
      .poll(async () => {
        if ((await page.locator('main').getAttribute('data-loading')) !== null) return false;
        if ((await page.locator('main').getAttribute('data-tab')) !== 'download-media') {
          const tabs = page.getByRole('navigation', { name: 'Workspace tabs' });
          if ((await tabs.count()) === 0) return false;
          await tabs.getByRole('tab', { name: 'Cloud Resources' }).click({ timeout: 1_000 });
        }
        if ((await quick.count()) === 0) {
          await page.getByRole('tab', { name: 'Remote Commands', exact: true }).click({ timeout: 1_000 });
        }
        return (await identify.count()) === 1 && (await identify.isEnabled());
      }, POLL)
      .toBe(true);
    expect(await page.getByText('Sign in and register the device', { exact: false }).count()).toBe(0);
  }, 90_000);

  it('follows a quick command until the device acknowledges it, and shows its data', async () => {
    const quick = region('Quick Commands');
    await quick.getByRole('button', { name: 'Identify (blink LED)' }).click();
    const result = region('Result');
    await expect.poll(() => result.textContent(), POLL).toContain('Acked ✓');
    expect(await result.getByRole('heading').textContent()).toBe('Result — identify');
    expect(await result.locator('pre').textContent()).toBe('{\n  "blinks": 3\n}');
    const commandCalls = (await seen()).filter((r) => r.includes(`/devices/${CLOUD_ID}/commands`));
    expect(commandCalls).toEqual([
      `POST /api/devices/${CLOUD_ID}/commands`,
      `GET /api/devices/${CLOUD_ID}/commands/c1`,
      `GET /api/devices/${CLOUD_ID}/commands/c1`,
      `GET /api/devices/${CLOUD_ID}/commands/c1`,
    ]);
    const sent = (await cloud.requests()).find((r) => r.method === 'POST' && r.target.endsWith('/commands')) as
      { body: string } | undefined;
    expect(JSON.parse(sent?.body ?? 'null')).toEqual({ args: {}, command: 'identify' });
  }, 60_000);

  it('says so when the device is not provisioned for remote management', async () => {
    await region('Quick Commands').getByRole('button', { name: 'Stop All' }).click();
    await expect
      .poll(() => page.getByRole('alert').textContent(), POLL)
      .toBe('Device is not provisioned for remote management — run Set Up in the Cloud Configuration tab first.');
  });

  it('lists the history', async () => {
    const history = region('History');
    expect(await history.textContent()).toContain('Last 20 commands (30-day retention).');
    await history.getByRole('button', { name: 'Refresh' }).click();
    await expect.poll(() => history.getByRole('row').count(), POLL).toBe(4);
    const cells = async (n: number) =>
      (await history.getByRole('row').nth(n).getByRole('cell').allTextContents()).slice(0, 3);
    expect(await cells(1)).toEqual(['identify', '✓ ok', '']);
    expect(await cells(2)).toEqual(['reboot', '✗ error', 'busy']);
    expect(await cells(3)).toEqual(['stop_all', 'sent', '']);
  });

  it('pulses a numbered output over Bluetooth while the device is connected', async () => {
    const set = region('Set Output');
    await expect.poll(() => set.textContent(), POLL).toContain('via Bluetooth (fast)');
    await set.getByLabel('Output').fill('output-2');
    await set.getByLabel('Seconds').fill('1.5');
    const before = (await seen()).length;
    await set.getByRole('button', { name: 'Send', exact: true }).click();
    await expect
      .poll(() => set.getByRole('status').textContent(), POLL)
      .toBe('output2 pulsed 1500 ms — sent over Bluetooth');
    expect(deviceRequests().filter((r) => r.command === 'OUTPUT_PULSE')).toEqual([
      { device: ID, command: 'OUTPUT_PULSE', opcode: expect.any(Number), body: '{"output":2,"duration_ms":1500}' },
    ]);
    // The text in its colon form: the back end reads OUTPUT_PULSE's argument by its fields.
    expect(consoleLines).toContain(`[ble-send] → OUTPUT_PULSE to ${ID} | payload: 2:1500`);
    expect((await seen()).length).toBe(before);
    // A bare number is not a numbered output: the command would go over the cloud.
    await set.getByLabel('Output').fill('2');
    expect(await set.textContent()).toContain('via Cloud');
  });
});

describe('live control', () => {
  it('drives an output for as long as its button is held', async () => {
    const card = region('Live Control (hold)');
    const badge = card.locator('.cloud-badge');
    expect(await badge.textContent()).toBe('Off');
    await card.getByRole('button', { name: 'Connect Live Control' }).click();
    await expect.poll(() => badge.textContent(), POLL).toBe('Live');
    expect(identityCalls.map((c) => c.target)).toEqual([
      'AWSCognitoIdentityService.GetId',
      'AWSCognitoIdentityService.GetCredentialsForIdentity',
    ]);
    expect(identityCalls[0]?.body).toMatchObject({ IdentityPoolId: CLOUD_IDENTITY_POOL_ID });
    const grant = (await cloud.requests()).find((r) => r.target === '/api/iot/live-control') as
      { body: string } | undefined;
    expect(JSON.parse(grant?.body ?? 'null')).toEqual({ identity_id: 'us-east-1:live-1' });

    const lamp = card.getByRole('button', { name: '1 · Lamp' });
    expect(await card.getByRole('button').allTextContents()).toEqual([
      '1 · Lamp',
      '2 · Fan',
      '3 · Lift (motor)',
      'Disconnect',
    ]);
    expect(await lamp.getAttribute('title')).toBe('Hold to drive output1 — or hold the 1 key');
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    const box = (await lamp.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await expect.poll(() => card.getByRole('button', { name: '● Lamp ON' }).count(), POLL).toBe(1);
    await page.clock.runFor(1_200);
    await page.mouse.up();
    await page.clock.resume();
    const on = `devices/${THING}/control {"o":"output1","s":1}`;
    const off = `devices/${THING}/control {"o":"output1","s":0}`;
    await expect.poll(() => broker.messages, POLL).toEqual([on, on, on, off]);

    // The number key of the second output holds it the same way; its automatic repeats add nothing.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    await page.keyboard.down('2');
    await expect.poll(() => card.getByRole('button', { name: '● Fan ON' }).count(), POLL).toBe(1);
    await page.keyboard.down('2');
    await page.clock.runFor(700);
    await page.keyboard.up('2');
    await page.clock.resume();
    const fan = (s: number) => `devices/${THING}/control {"o":"output2","s":${s}}`;
    await expect.poll(() => broker.messages.slice(4), POLL).toEqual([fan(1), fan(1), fan(0)]);
    // The signed address holds the session token: no line of the page or the host shows it.
    expect(consoleLines.filter((l) => l.includes('live-session-token'))).toEqual([]);
    expect((host.stdout + host.stderr).includes('live-session-token')).toBe(false);
    expect(host.stdout).toContain(`[live] → devices/${THING}/control {"o":"output1","s":1}`);

    await card.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(() => badge.textContent(), POLL).toBe('Off');
  }, 60_000);

  it('shows the broker’s refusal', async () => {
    await broker.frontTo('refusing');
    const card = region('Live Control (hold)');
    await card.getByRole('button', { name: 'Connect Live Control' }).click();
    await expect
      .poll(() => card.locator('.settings-error').textContent(), POLL)
      .toBe('MQTT connection refused (code 5)');
    expect(await card.locator('.cloud-badge').textContent()).toBe('Error');
    expect(leaked).toEqual([]);
    expect(errors).toEqual([]);
  }, 60_000);
});
