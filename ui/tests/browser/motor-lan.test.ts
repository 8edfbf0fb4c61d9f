// The Motor sub-tab of a controller pinned to WiFi, in Chromium against
// qorvi-testhost and a simulated LAN controller with a motor: live control
// re-sends its run command on the page clock while the previous one was
// answered, the overload limits go out as the form shows them, the
// controller's own watchdog stops the motor only once the page stops running
// it, the Show Editor's motor options, and a controller without a motor.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';

import { launchChromium, openWithStorage, TestHost } from './harness';
import { SimLan } from './sim-lan';

const KEY = Buffer.alloc(32, 0x6d).toString('base64');
const MOTOR = { deviceId: 'AA:BB:CC:00:00:61', name: 'Lan Motor', serial: 'QV4-LAN-0061' };
const NONE = { deviceId: 'AA:BB:CC:00:00:62', name: 'Lan Nomotor', serial: 'QV4-LAN-0062' };
const CONTROLLER = { modules: { motor: true }, peripherals: { outputs: [{ id: 1, type: 'relay' }] } };
const TRIGGER1 = {
  triggers: [
    { name: 'Door', outputs: [{ outputId: 'output-1', name: 'Output 1', enabled: true, activationSequences: [] }] },
  ],
};
const FILES = {
  'show.json': JSON.stringify({ shows: [] }),
  'controller.json': JSON.stringify(CONTROLLER),
  'trigger1.json': JSON.stringify(TRIGGER1),
  'trigger2.json': JSON.stringify(TRIGGER1),
};

let sim: SimLan;
let host: TestHost;
let pageUrl: URL;

beforeAll(async () => {
  sim = await SimLan.start([
    { serial: MOTOR.serial, key: KEY, files: FILES, motor: {} },
    {
      serial: NONE.serial,
      key: KEY,
      files: FILES,
      acks: { get_motor_status: { status: 'error', detail: 'no_motor' } },
    },
  ]);
  ({ host, url: pageUrl } = await TestHost.start({ args: ['--mdns-target', sim.mdns] }));
});

afterAll(async () => {
  await sim?.stop();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

type Device = typeof MOTOR;

async function openMotorTab(
  context: BrowserContext,
  d: Device,
): Promise<{ page: Page; errors: string[]; console: string[] }> {
  const opened = await openWithStorage(context, pageUrl, {
    qorvi_managed_devices: JSON.stringify([{ deviceId: d.deviceId, name: d.name }]),
    qorvi_connection_routes: JSON.stringify({ [d.deviceId]: 'wifi' }),
    qorvi_lan_endpoints: JSON.stringify({
      [d.deviceId]: { ip: '127.0.0.1', tcpPort: sim.port(d.serial), udpPort: 5885, serial: d.serial },
    }),
    qorvi_lan_keys: JSON.stringify({ [d.deviceId]: KEY }),
  });
  const { page } = opened;
  page.setDefaultTimeout(15_000);
  await page
    .getByRole('complementary', { name: 'Sidebar' })
    .getByRole('button', { name: new RegExp(d.name) })
    .first()
    .click();
  await expect
    .poll(() => opened.console.some((l) => l.startsWith('[lan-bootstrap] summary')), { timeout: 20_000 })
    .toBe(true);
  await page
    .getByRole('navigation', { name: 'Workspace tabs' })
    .getByRole('tab', { name: 'Manual Testing', exact: true })
    .click();
  await page
    .getByRole('tablist', { name: 'Manual Testing tabs' })
    .getByRole('tab', { name: 'Motor', exact: true })
    .click();
  return opened;
}

const panel = (page: Page) => page.getByRole('region', { name: 'Motor Controller (DRV8705S-Q1)' });
const runs = (serial: string) => sim.requests(serial).filter((r) => r.command === 'motor_control');

/** The page's finished calls of one LAN command, as the test host answered them. */
function answeredCalls(page: Page, command: string): () => number {
  let answered = 0;
  page.on('requestfinished', (request) => {
    if ((request.postData() ?? '').includes(`"${command}"`)) answered++;
  });
  return () => answered;
}

/** Stops the page clock (installed, it flows with real time), a second ahead. */
async function pauseClock(page: Page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

/** Releases the speed slider at `value` as a pointer does. */
async function releaseSpeed(page: Page, value: number) {
  const slider = panel(page).getByRole('slider', { name: 'Speed' });
  await slider.fill(String(value));
  await slider.dispatchEvent('pointerup');
}

describe('the motor over WiFi on the page clock', () => {
  let own: Awaited<ReturnType<typeof launchChromium>>;
  beforeAll(async () => {
    own = await launchChromium();
    await own.context.clock.install();
  });
  afterAll(async () => own?.close());

  it('runs at once and once per 500 ms after the last run was answered, sends a released speed at once and stops', async () => {
    const { page, errors } = await openMotorTab(own.context, MOTOR);
    const answered = answeredCalls(page, 'motor_control');
    await expect.poll(() => panel(page).getByText('Stopped · 50% · forward · WiFi').count()).toBe(1);
    await pauseClock(page);

    await panel(page).getByRole('button', { name: 'Run' }).click();
    await expect.poll(() => runs(MOTOR.serial).length).toBe(1);
    expect(runs(MOTOR.serial)[0]?.args).toEqual({ action: 'run', speed: 50, direction: 'forward' });
    for (let n = 2; n <= 3; n++) {
      await expect.poll(answered).toBe(n - 1);
      await page.clock.runFor(500);
      await expect.poll(() => runs(MOTOR.serial).length).toBe(n);
    }

    await expect.poll(answered).toBe(3);
    await releaseSpeed(page, 80);
    await expect.poll(() => runs(MOTOR.serial).length).toBe(4);
    expect(runs(MOTOR.serial)[3]?.args).toEqual({ action: 'run', speed: 80, direction: 'forward' });
    await expect.poll(() => panel(page).getByText('Running · 80% · forward · WiFi').count()).toBe(1);

    await expect.poll(answered).toBe(4);
    await panel(page).getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => runs(MOTOR.serial).at(-1)?.args).toEqual({ action: 'stop' });
    const count = runs(MOTOR.serial).length;
    await page.clock.runFor(2000);
    expect(runs(MOTOR.serial)).toHaveLength(count);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('applies the overload limits as the form shows them', async () => {
    const { page, errors } = await openMotorTab(own.context, MOTOR);
    const sent: string[] = [];
    page.on('request', (request) => {
      const body = request.postData() ?? '';
      if (body.includes('"motor_amp"')) sent.push(body);
    });
    const limit = panel(page).getByRole('spinbutton', { name: 'Amp limit (A, 0 = off)' });
    await expect.poll(() => limit.inputValue()).toBe('6.00');
    await limit.fill('2.5');
    await panel(page).getByRole('button', { name: 'Apply' }).click();
    const limits = '{"limit_a":2.5,"debounce_ms":200,"max_trips":6,"trip_mode":"window","window_ms":10000}';
    await expect
      .poll(() =>
        sim
          .requests(MOTOR.serial)
          .filter((r) => r.command === 'motor_amp')
          .map((r) => r.args),
      )
      .toEqual([JSON.parse(limits)]);
    // The members in the order the firmware reads them, as the page wrote them.
    expect(sent.some((body) => body.includes(limits.replace(/"/g, '\\"')) || body.includes(limits))).toBe(true);
    await limit.fill('-1');
    expect(await panel(page).getByRole('button', { name: 'Apply' }).isDisabled()).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the motor over WiFi on the real clock', () => {
  let own: Awaited<ReturnType<typeof launchChromium>>;
  beforeAll(async () => {
    own = await launchChromium();
  });
  afterAll(async () => own?.close());

  it('keeps running while the page re-sends, and stops by its watchdog once the page is closed', async () => {
    const { page } = await openMotorTab(own.context, MOTOR);
    const stopsBefore = sim.watchdogStops(MOTOR.serial).length;
    await panel(page).getByRole('button', { name: 'Run' }).click();
    await expect
      .poll(() => runs(MOTOR.serial).filter((r) => (r.args as { action?: string }).action === 'run').length)
      .toBeGreaterThan(0);
    const started = runs(MOTOR.serial).at(-1)?.atMs ?? 0;
    // Three seconds of the controller's own clock, measured by its request times.
    await expect
      .poll(() => (runs(MOTOR.serial).at(-1)?.atMs ?? 0) - started, { timeout: 10_000 })
      .toBeGreaterThanOrEqual(3000);
    expect(sim.watchdogStops(MOTOR.serial)).toHaveLength(stopsBefore);

    await page.close();
    const lastRun = runs(MOTOR.serial).at(-1)?.atMs ?? 0;
    await expect.poll(() => sim.watchdogStops(MOTOR.serial).length, { timeout: 10_000 }).toBe(stopsBefore + 1);
    const stop = sim.watchdogStops(MOTOR.serial).at(-1)?.atMs ?? 0;
    expect(stop - lastRun).toBeGreaterThanOrEqual(1500);
    expect(stop - lastRun).toBeLessThan(3000);
  });

  it('reads "no_motor" as a controller without a motor', async () => {
    const { page, errors } = await openMotorTab(own.context, NONE);
    await expect.poll(() => page.getByText('No motor controller detected on this device.').count()).toBeGreaterThan(0);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('sets the reset to start of a trigger program in its motor options', async () => {
    const { page, errors } = await openMotorTab(own.context, MOTOR);
    await page
      .getByRole('navigation', { name: 'Workspace tabs' })
      .getByRole('tab', { name: 'Show Editor', exact: true })
      .click();
    await page.locator('.motor-row').getByRole('button', { name: 'Options', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Reset to start' });
    await dialog.getByRole('switch', { name: 'Reset to start' }).click();
    await dialog.getByRole('button', { name: 'Direction B' }).click();
    await dialog.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => page.getByText('Reset: Direction B').count()).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });
});
