// Manual Testing's LED strip, DMX and motor sub-tabs in Chromium against
// qorvi-testhost: on the demo device, which has neither a strip nor a motor
// and takes DMX only over Bluetooth; and on a simulated Bluetooth controller
// that declares all three, whose requests the host reports as it decodes
// them.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { demoDeviceSuite, statusLine } from './demo-page';
import { loadWithBleDevice, hostSuite, type DeviceRequest } from './harness';

const workspaceTab = (page: Page, name: string) =>
  page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name, exact: true });
const manualTab = (page: Page, name: string) =>
  page.getByRole('tablist', { name: 'Manual Testing tabs' }).getByRole('tab', { name, exact: true });
const manualTabs = (page: Page) => page.getByRole('tablist', { name: 'Manual Testing tabs' }).getByRole('tab');

describe('the demo device', () => {
  // No cloud: the firmware lookup goes to a closed loopback port.
  const demo = demoDeviceSuite({ args: ['--origin', 'cloud=https://127.0.0.1:9'] });

  it('offers no LED strip or motor, and its DMX says it needs Bluetooth', async () => {
    const { page, errors } = await demo.open();
    await workspaceTab(page, 'Manual Testing').click();
    await manualTab(page, 'DMX').click();
    const names = await manualTabs(page).allTextContents();
    expect(names).not.toContain('LED Strip');
    expect(names).not.toContain('Motor');
    const dimmer = page.getByRole('region', { name: 'DMX Live Controls' }).getByRole('slider', { name: 'Dimmer' });
    await dimmer.fill('100');
    await expect
      .poll(() => statusLine(page).textContent())
      .toBe('DMX / lighting control is only available over Bluetooth.');
    expect(errors).toEqual([]);
    await page.close();
  });
});

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const ID = 'AA:BB:CC:00:00:71';
const NAME = 'Vask Rig';
const SERIAL = 'V71';
const KEY_HEX = '7b'.repeat(32);
const CONTROLLER = {
  modules: { motor: true },
  peripherals: { outputs: [{ id: 1, type: 'relay' }], led: true, dmx: true },
};
const TRIGGER1 = {
  triggers: [
    { name: 'Door', outputs: [{ outputId: 'output-1', name: 'Output 1', enabled: true, activationSequences: [] }] },
  ],
};

// Page calls queue behind the page's long ones; give them time.
const POLL = { timeout: 30_000 };

/** The device texts the page sent, as it handed them to the host. */
function sentTexts(page: Page): string[] {
  const texts: string[] = [];
  page.on('request', (request) => {
    const body = request.postData() ?? '';
    if (!body.includes('send_ble_command')) return;
    try {
      const text = (JSON.parse(body) as { args?: { commandText?: string } }).args?.commandText;
      if (text) texts.push(text);
    } catch {
      // Not a command call.
    }
  });
  return texts;
}

describe('a Bluetooth controller with an LED strip, DMX and a motor', () => {
  const ble = hostSuite({
    sim: {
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
          files: {
            'spiffs:/show.json': JSON.stringify({ shows: [] }),
            'spiffs:/controller.json': JSON.stringify(CONTROLLER),
            'spiffs:/trigger1.json': JSON.stringify(TRIGGER1),
          },
          replies: {
            GET_LED_STATE: {
              payload: JSON.stringify({ state: 1, pattern: 2, speed: 1, count: 60, max: 300, source: 'builtin' }),
            },
            MOTOR_GET_STATUS: {
              payload: JSON.stringify({ enabled: false, speed: 30, direction: 'forward', amps: 0.2, amp_limit: 6 }),
            },
          },
        },
      ],
    },
    files: {
      'managed-ble-devices.json': JSON.stringify({ managedDeviceIds: [ID], managedDeviceNames: { [ID]: NAME } }),
      'ble-enrollment-keys.json': JSON.stringify({ [SERIAL]: KEY_HEX }),
    },
  });

  function requests(): DeviceRequest[] {
    return ble.host.deviceRequests;
  }

  let page: Page;
  const errors: string[] = [];
  let texts: string[] = [];

  it('reads the strip once on showing and fills it with a swatch', async () => {
    page = await ble.browser.context.newPage();
    page.setDefaultTimeout(15_000);
    page.on('pageerror', (e) => errors.push(e.message));
    texts = sentTexts(page);
    await loadWithBleDevice(page, ble.url, { id: ID, name: NAME });
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(NAME) })
      .first()
      .click();
    await workspaceTab(page, 'Manual Testing').click();
    await manualTab(page, 'LED Strip').click({ timeout: 30_000 });
    await expect.poll(() => requests().filter((r) => r.command === 'GET_LED_STATE').length, POLL).toBe(1);
    await expect.poll(() => page.getByText('Current: 60 px').count(), POLL).toBe(1);

    await page.getByRole('button', { name: 'Fill strip — Teal' }).click();
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe('Filled strip with rgb(0,128,128).');
    const fill = requests().filter((r) => r.command === 'LED_ON');
    expect(fill.map((r) => r.body)).toEqual(['{"source":"solid","color":[0,128,128]}']);
    expect(requests().filter((r) => r.command === 'GET_LED_STATE')).toHaveLength(1);
  });

  it('sends one strobe', async () => {
    await manualTab(page, 'DMX').click();
    const before = texts.length;
    await page.getByRole('region', { name: 'DMX Live Controls' }).getByRole('button', { name: 'Strobe OFF' }).click();
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe('DMX white strobe 5s @ 33Hz');
    expect(texts.slice(before).filter((t) => t.startsWith('DMX'))).toEqual(['DMX_STROBE:1:5:33:255:255:255:255']);
    expect(requests().filter((r) => r.command === 'DMX_STROBE')).toHaveLength(1);
  });

  it('brings the motor to standstill after its status, and leaves it stopped', async () => {
    const from = requests().length;
    await manualTab(page, 'Motor').click();
    await expect.poll(() => page.getByText('Stopped · 30% · forward · 0.20 A / 6.00 A limit').count(), POLL).toBe(1);
    const motor = requests()
      .slice(from)
      .filter((r) => r.command.startsWith('MOTOR_'));
    expect(motor.slice(0, 2).map((r) => [r.command, r.body])).toEqual([
      ['MOTOR_GET_STATUS', null],
      ['MOTOR_SET_SPEED', '{"speed":0}'],
    ]);

    const leaving = requests().length;
    await manualTab(page, 'Output Controls').click();
    await expect
      .poll(
        () =>
          requests()
            .slice(leaving)
            .filter((r) => r.command.startsWith('MOTOR_SET'))
            .map((r) => [r.command, r.body]),
        POLL,
      )
      .toEqual([
        ['MOTOR_SET_SPEED', '{"speed":0}'],
        ['MOTOR_SET_POT_MODE', '{"enable":false}'],
        ['MOTOR_SET_ENABLE', '{"enable":false}'],
      ]);
    expect(errors).toEqual([]);
    await page.close();
  });
});
