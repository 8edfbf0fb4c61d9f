// The Storage tab of a controller reached over Bluetooth (qorvi-testhost's
// simulated radio): its usage and listing are read with the device's own
// texts, and the upload, which needs the LAN, is offered disabled with the note.

import { describe, expect, it } from 'vitest';

import { loadWithBleDevice, hostSuite, recordConsole } from './harness';

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const ID = 'AA:BB:CC:00:00:61';
const NAME = 'Vask Loft';
const SERIAL = 'V61';
const KEY_HEX = '6b'.repeat(32);

// A trigger with an output, so that opening the device asks nothing.
const TRIGGER = {
  triggers: [
    {
      name: 'Door',
      outputs: [
        {
          outputId: 'output-1',
          name: 'Output 1',
          enabled: true,
          activationSequences: [{ id: 'a', start: 0, duration: 1 }],
        },
      ],
    },
  ],
};

const suite = hostSuite({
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
          'spiffs:/controller.json': JSON.stringify({ peripherals: { outputs: [{ id: 1, type: 'relay' }] } }),
          'spiffs:/trigger1.json': JSON.stringify(TRIGGER),
          'spiffs:/trigger2.json': JSON.stringify(TRIGGER),
        },
      },
    ],
  },
  files: {
    'managed-ble-devices.json': JSON.stringify({ managedDeviceIds: [ID], managedDeviceNames: { [ID]: NAME } }),
    'ble-enrollment-keys.json': JSON.stringify({ [SERIAL]: KEY_HEX }),
  },
});

const NOTE =
  'Uploading media needs WiFi — this device is connected over Bluetooth. Switch its Connection Type to WiFi in Device Manager.';

/** The texts the controller decoded, from the host's report lines. */
const commands = () => suite.host.deviceRequests.map((r) => r.command);

describe('the Storage tab of a Bluetooth controller', () => {
  it('reads the usage with GET_STORAGE and keeps the upload disabled with the Bluetooth note', async () => {
    const page = await suite.browser.context.newPage();
    page.setDefaultTimeout(15_000);
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    recordConsole(page, suite.host);
    await loadWithBleDevice(page, suite.url, { id: ID, name: NAME });
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(NAME) })
      .first()
      .click();
    // The device's files are read first; the workspace's tabs come with them.
    await page.getByRole('tablist', { name: 'Trigger tabs' }).waitFor({ timeout: 45_000 });
    await page.getByRole('tab', { name: 'Storage' }).click();
    await expect.poll(() => commands().includes('GET_STORAGE'), { timeout: 30_000 }).toBe(true);

    const upload = page.getByRole('button', { name: 'Upload…' });
    expect(await upload.isDisabled()).toBe(true);
    expect(await upload.getAttribute('title')).toBe(NOTE);
    await page.getByText(NOTE, { exact: true }).waitFor();
    expect(await page.getByRole('status', { name: 'Upload progress' }).count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  }, 90_000);
});
