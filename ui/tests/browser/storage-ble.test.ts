// The Storage tab of a controller reached over Bluetooth (qorvi-testhost's
// simulated radio): its usage and listing are read with the device's own
// texts, and the upload, which needs the LAN, is offered disabled with the note.

import { describe, expect, it } from 'vitest';

import { loadWithBleDevice, hostSuite, recordConsole } from './harness';
import { DOOR_TRIGGER, enrolledV1Controller, adoptedDeviceFiles } from './fleet';

const ID = 'AA:BB:CC:00:00:61';
const NAME = 'Vask Loft';
const SERIAL = 'V61';
const KEY_HEX = '6b'.repeat(32);

const suite = hostSuite({
  sim: {
    adapter: true,
    peripherals: [
      enrolledV1Controller(
        { id: ID, name: NAME, serial: SERIAL, keyHex: KEY_HEX },
        {
          'spiffs:/show.json': JSON.stringify({ shows: [] }),
          'spiffs:/controller.json': JSON.stringify({ peripherals: { outputs: [{ id: 1, type: 'relay' }] } }),
          'spiffs:/trigger1.json': JSON.stringify(DOOR_TRIGGER),
          'spiffs:/trigger2.json': JSON.stringify(DOOR_TRIGGER),
        },
      ),
    ],
  },
  files: adoptedDeviceFiles({ id: ID, name: NAME, serial: SERIAL, keyHex: KEY_HEX }),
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
