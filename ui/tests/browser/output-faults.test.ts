// Output faults and show status from a controller's reports, in Chromium
// against qorvi-testhost: a simulated LAN controller that reports a cleared
// over-current fault in its status datagrams (the sidebar badge, the lane's
// alert button and dialog, dismissing and resetting on the device, the show
// status badge); and a simulated Bluetooth controller with a newer firmware
// in the stand-in cloud, its quick output commands, its current reading and
// its over-current threshold written and read back.

import { createSocket } from 'node:dgram';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { launchChromium, openWithStorage, TestHost } from './harness';
import { SimCloud } from './sim-cloud';
import { SimLan } from './sim-lan';

const KEY = Buffer.alloc(32, 0xe5).toString('base64');
const D = { deviceId: 'AA:BB:CC:00:00:61', name: 'Lan Faults', serial: 'QV4-LAN-0061' };
const OUTPUTS = Array.from({ length: 8 }, (_, i) => ({ id: i + 1, type: 'relay' }));
const CONTROLLER = { peripherals: { outputs: OUTPUTS, intputs: [{}] } };
const TRIGGER1 = {
  triggers: [
    {
      name: 'Door',
      outputs: [
        { outputId: 'output-1', name: 'Output 1', enabled: true, activationSequences: [] },
        {
          outputId: 'output-2',
          name: 'Output 2',
          enabled: true,
          activationSequences: [{ id: 'a', start: 0, duration: 1 }],
        },
      ],
    },
  ],
};
const fault = (count: number) => ({
  id: 2,
  kind: 'over',
  measured: 2.5,
  threshold: 1.4,
  at: 5000,
  count,
  active: false,
});
const REPORT = (count: number) => ({
  fault_seq: 3,
  boot: 'b1',
  up: 65000,
  seq: 1,
  show: { running: true, trigger: 0, ambient: true },
  faults: [fault(count)],
});

async function freeUdpPort(): Promise<number> {
  const socket = createSocket('udp4');
  await new Promise<void>((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise<void>((resolve) => socket.close(() => resolve()));
  return port;
}

describe('a LAN controller reporting a cleared over-current fault', () => {
  let sim: SimLan;
  let host: TestHost;
  let pageUrl: URL;
  let browser: Awaited<ReturnType<typeof launchChromium>>;

  beforeAll(async () => {
    const statusPort = await freeUdpPort();
    sim = await SimLan.start([
      {
        serial: D.serial,
        key: KEY,
        files: {
          'show.json': JSON.stringify({ shows: [] }),
          'controller.json': JSON.stringify(CONTROLLER),
          'trigger1.json': JSON.stringify(TRIGGER1),
        },
        outputFaults: REPORT(3),
        status: { port: statusPort, everyMs: 500 },
      },
    ]);
    ({ host, url: pageUrl } = await TestHost.start({
      args: [
        '--mdns-target',
        sim.mdns,
        '--lan-status-listen',
        `127.0.0.1:${statusPort}`,
        '--origin',
        'cloud=https://127.0.0.1:9',
      ],
    }));
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await sim?.stop();
    expect(await host?.stop(), host?.stderr).toBe(0);
  });

  async function open(): Promise<{ page: Page; errors: string[] }> {
    const opened = await openWithStorage(browser.context, pageUrl, {
      qorvi_managed_devices: JSON.stringify([{ deviceId: D.deviceId, name: D.name }]),
      qorvi_connection_routes: JSON.stringify({ [D.deviceId]: 'wifi' }),
      qorvi_lan_endpoints: JSON.stringify({
        [D.deviceId]: { ip: '127.0.0.1', tcpPort: sim.port(D.serial), udpPort: 5885, serial: D.serial },
      }),
      qorvi_lan_keys: JSON.stringify({ [D.deviceId]: KEY }),
    });
    opened.page.setDefaultTimeout(15_000);
    return opened;
  }
  const badge = (page: Page) => page.getByRole('complementary', { name: 'Sidebar' }).locator('.sidebar-fault-badge');
  const commands = () => sim.requests(D.serial).map((r) => r.command);

  it('shows the fault in the sidebar, on the lane and in its dialog, and the show status', async () => {
    const { page, errors } = await open();
    await badge(page).waitFor();
    expect(await badge(page).getAttribute('aria-label')).toBe(
      '1 output fault. Output 2 over current — 2.50 A against a 1.40 A limit (cleared), 3 trips this session, 1 minute ago',
    );
    expect(await badge(page).getAttribute('class')).toContain('history');
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(D.name) })
      .first()
      .click();

    const alert = page.getByRole('button', { name: '3 trips this session — click for detail' });
    await alert.waitFor();
    expect(await alert.textContent()).toBe('⚠3');
    const status = page.getByRole('status', { name: 'Show status' });
    await expect.poll(() => status.textContent()).toBe('RunningDoor♪ ambient');

    await alert.click();
    const dialog = page.getByRole('dialog', { name: 'Output alerts: Output 2' });
    await dialog.getByText('Cleared', { exact: true }).waitFor();
    expect(await dialog.locator('dd').nth(2).textContent()).toBe('3 — this output keeps failing');
    await dialog.getByRole('button', { name: 'Close' }).click();

    // Manual Testing's notice above the output table.
    await page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name: 'Manual Testing' }).click();
    const notice = page.getByRole('status', { name: 'Output fault history' });
    await notice.waitFor();
    expect(await notice.locator('li').allTextContents()).toEqual([
      'Output 2 — 2.50 A against a 1.40 A limit · cleared · 3 trips · 1 minute ago',
    ]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('dismisses on the device until the output trips again, and resets the counters', async () => {
    const { page } = await open();
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(D.name) })
      .first()
      .click();
    await page.getByRole('button', { name: '3 trips this session — click for detail' }).click();
    const dialog = page.getByRole('dialog', { name: 'Output alerts: Output 2' });
    const before = commands().length;
    await dialog.getByRole('button', { name: 'Dismiss alert' }).click();
    await badge(page).waitFor({ state: 'detached' });
    expect(commands().slice(before)).toEqual(['ack_faults', 'get_output_amperage']);

    sim.report(D.serial, REPORT(4));
    await badge(page).waitFor();

    const beforeReset = commands().length;
    await dialog.getByRole('button', { name: 'Reset counters' }).click();
    await expect.poll(() => commands().slice(beforeReset)).toEqual(['reset_fault_counts', 'get_output_amperage']);
    await badge(page).waitFor({ state: 'detached' });
    await page.close();
  });
});

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const B = { deviceId: 'AA:BB:CC:00:00:62', name: 'Vask Shed', serial: 'V62' };
const KEY_HEX = '6b'.repeat(32);

// The notice comes once the device is loaded over the simulated radio (ten
// commands and their cache entries) and the cloud has answered one HTTPS
// call, whose certificate checks are most of its cost: all of it work, none
// of it a wait that virtual time could shorten. It takes about 2 s on a
// machine at load 50 and 17 s with the test host held to a few per cent of
// one processor; the waits are sized past that, and a case has room beyond
// its wait for what follows, as the other Bluetooth files' cases have.
const NOTICE_WAIT_MS = 60_000;
const LOAD_WAIT_MS = 45_000;
describe('a Bluetooth controller with a newer firmware in the cloud', { timeout: 120_000 }, () => {
  let cloud: SimCloud;
  let host: TestHost;
  let pageUrl: URL;
  let browser: Awaited<ReturnType<typeof launchChromium>>;

  beforeAll(async () => {
    cloud = await SimCloud.start([
      {
        method: 'GET',
        target: '/firmware/latest?variant=qorvi-vask',
        body: JSON.stringify({
          version: '2.5.0',
          url: '{{origin}}/fw.bin',
          variant: 'qorvi-vask',
          sha256: '00',
          size: 1,
        }),
      },
    ]);
    const fleet = {
      adapter: true,
      peripherals: [
        {
          id: B.deviceId,
          name: B.name,
          advertises: [V1],
          layout: 'v1',
          rssi: -50,
          deviceInfo: { model: 'QV Vask 4', serial: B.serial, auth_model: 3 },
          enrolledKeys: [KEY_HEX],
          buildInfo: { version: '2.4.1', hw_variant: 'qorvi-vask', build: 'sim', channel: 'stable' },
          outputFaults: { fault_seq: 1, boot: 'b7', up: 1000, faults: [], outputs: [{ id: 1, amps: 0.42 }] },
          files: {
            'spiffs:/show.json': JSON.stringify({ shows: [] }),
            'spiffs:/controller.json': JSON.stringify(CONTROLLER),
            'spiffs:/trigger1.json': JSON.stringify(TRIGGER1),
            'spiffs:/output_settings.json': JSON.stringify({ outputs: [{ id: '1', amp_threshold: 1.2 }] }),
          },
        },
      ],
    };
    ({ host, url: pageUrl } = await TestHost.start({
      sim: fleet,
      files: {
        'managed-ble-devices.json': JSON.stringify({
          managedDeviceIds: [B.deviceId],
          managedDeviceNames: { [B.deviceId]: B.name },
        }),
        'ble-enrollment-keys.json': JSON.stringify({ [B.serial]: KEY_HEX }),
      },
      args: ['--origin', `cloud=${cloud.origin}`, '--ca-file', cloud.caFile],
    }));
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await cloud?.stop();
    expect(await host?.stop(), host?.stderr).toBe(0);
  });

  /** The controller's decoded requests so far, from the host's report lines. */
  const deviceRequests = () => host.deviceRequests;

  async function open(): Promise<{
    page: Page;
    errors: string[];
    calls: { cmd: string; args: Record<string, unknown> }[];
  }> {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(20_000);
    const errors: string[] = [];
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/ipc' && r.method() === 'POST') calls.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(pageUrl.href);
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(B.name) })
      .first()
      .click();
    return { page, errors, calls };
  }

  it('offers the newer firmware and opens About for it', async () => {
    const { page, errors } = await open();
    const notice = page.locator('.firmware-update-notice');
    await notice.waitFor({ timeout: NOTICE_WAIT_MS }).catch(async (cause: unknown) => {
      // Which of the two steps the notice waited on did not happen.
      const buildInfo = deviceRequests().some((r) => r.command === 'GET_BUILD_INFO');
      const asked = (await cloud.requests()).filter((r) => r.target === '/firmware/latest?variant=qorvi-vask');
      throw new Error(
        `no firmware notice within ${NOTICE_WAIT_MS / 1000} s: the controller was ${buildInfo ? '' : 'not '}` +
          `asked for its build info, the cloud for the latest firmware ${asked.length} time(s)`,
        { cause },
      );
    });
    expect(await notice.textContent()).toContain('Version 2.5.0 is available — this device is running 2.4.1.');
    await notice.getByRole('button', { name: 'View in About' }).click();
    await expect
      .poll(() =>
        page
          .getByRole('navigation', { name: 'Workspace tabs' })
          .getByRole('tab', { name: 'About' })
          .getAttribute('aria-selected'),
      )
      .toBe('true');
    expect((await cloud.requests()).filter((r) => r.target === '/firmware/latest?variant=qorvi-vask')).toHaveLength(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('switches an output with one quick write, reads its current and writes its threshold', async () => {
    const { page, errors, calls } = await open();
    await page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name: 'Manual Testing' }).click();
    const row = page.locator('table.output-table tbody tr').first();
    await row.waitFor({ timeout: LOAD_WAIT_MS });
    const sent = deviceRequests().length;
    const quickBefore = calls.filter((c) => c.cmd === 'send_ble_command_quick').length;
    await row.getByRole('button', { name: 'Turn ON Output 1' }).click();
    await expect
      .poll(() =>
        deviceRequests()
          .slice(sent)
          .filter((r) => r.command === 'OUTPUT_ON'),
      )
      .toHaveLength(1);
    expect(calls.filter((c) => c.cmd === 'send_ble_command_quick').slice(quickBefore)).toEqual([
      { cmd: 'send_ble_command_quick', args: { deviceId: B.deviceId, commandText: 'OUTPUT_ON:1' } },
    ]);

    await page.getByRole('button', { name: '⚡ Refresh Amperage' }).click();
    await expect.poll(() => row.locator('td').last().textContent(), { timeout: 20_000 }).toBe('0.42 A');

    await page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name: 'Show Editor' }).click();
    await page.getByRole('button', { name: 'Options for Output 2' }).click();
    const dialog = page.getByRole('dialog', { name: 'Output options: Output 2' });
    // The device holds a threshold for its first output only.
    const threshold = dialog.getByRole('spinbutton', { name: 'Overcurrent threshold (A)' });
    await expect.poll(() => threshold.inputValue(), { timeout: 20_000 }).toBe('1.40');
    await threshold.fill('2.5');
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await expect.poll(() => threshold.inputValue(), { timeout: 20_000 }).toBe('2.50');
    const written = deviceRequests().filter((r) => r.command === 'SET_OUTPUT_SETTINGS');
    expect(written.map((r) => JSON.parse(r.body ?? 'null'))).toEqual([
      {
        outputs: [
          { id: '1', amp_threshold: 1.2 },
          { id: '2', amp_threshold: 2.5 },
        ],
      },
    ]);
    expect(errors).toEqual([]);
    await page.close();
  });
});
