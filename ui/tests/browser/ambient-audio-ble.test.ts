// Ambient audio of an adopted controller reached over Bluetooth, in Chromium
// against qorvi-testhost with a simulated fleet: its SD card's folder is read
// once with LIST_FILES and then from the folder cache, a file applied in the
// Ambient Audio tab is written into the controller's show.json, and the
// trigger audio dialog's Refresh keeps the focus while it reads the folder.

import { describe, expect, it } from 'vitest';

import { statusLine } from './demo-page';
import { addProbe, hostSuite, openWithStorage, screenshotPath, type ProbeWindow, type DeviceRequest } from './harness';

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const ID = 'AA:BB:CC:00:00:61';
const NAME = 'Vask Crypt';
const SERIAL = 'V61';
const KEY_HEX = '6b'.repeat(32);
const CONTROLLER = { peripherals: { outputs: [{ id: 1, type: 'relay' }], audio: [{ id: 'audio1' }] } };
const SHOW = {
  shows: [
    {
      id: 'main',
      name: 'Main',
      outputs: [{ outputId: 'output-1', name: 'Output 1', enabled: true, sequences: [] }],
      sounds: { ambient: { sequences: [], file: null, source: 'external', volume: 60 }, trigger: { sequences: [] } },
    },
  ],
};

const FLEET = {
  adapter: true,
  peripherals: [
    {
      id: ID,
      name: NAME,
      advertises: [V1],
      layout: 'v1',
      rssi: -50,
      deviceInfo: { model: 'QV Vask 4', serial: SERIAL, auth_model: 3 },
      enrolledKeys: [KEY_HEX],
      files: {
        'spiffs:/show.json': JSON.stringify(SHOW),
        'spiffs:/controller.json': JSON.stringify(CONTROLLER),
        'spiffs:/trigger1.json': JSON.stringify({
          triggers: [
            {
              name: 'Door',
              outputs: [{ outputId: 'output-1', name: 'Output 1', enabled: true, activationSequences: [] }],
            },
          ],
        }),
        'sd:/rain.mp3': 'ID3 rain',
        'sd:/loops/wind.mp3': 'ID3 wind',
        'sd:/notes.txt': 'text',
      },
    },
  ],
};

const POLL = { timeout: 30_000 };

const suite = hostSuite({
  sim: FLEET,
  files: {
    'managed-ble-devices.json': JSON.stringify({ managedDeviceIds: [ID], managedDeviceNames: { [ID]: NAME } }),
    'ble-enrollment-keys.json': JSON.stringify({ [SERIAL]: KEY_HEX }),
  },
});

const requests = (): DeviceRequest[] => suite.host.deviceRequests;
const sdListings = () =>
  requests().filter((r) => r.command === 'LIST_FILES' && r.body !== null && JSON.parse(r.body).storage === 'SD');

describe('ambient audio over Bluetooth', () => {
  it('lists the SD card once, then from the cache until Refresh, and writes the applied file into show.json', async () => {
    const { page, errors } = await openWithStorage(suite.browser.context, suite.url, {
      qorvi_managed_devices: JSON.stringify([{ deviceId: ID, name: NAME }]),
      qorvi_connection_routes: JSON.stringify({ [ID]: 'ble' }),
    });
    page.setDefaultTimeout(15_000);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(NAME) })
      .first()
      .click();
    const tabs = page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab');
    await expect.poll(() => tabs.allTextContents(), POLL).toContain('Ambient Audio');

    await tabs.filter({ hasText: 'Ambient Audio' }).click();
    const panel = page.locator('.ambient-panel');
    await panel.getByRole('button', { name: /rain\.mp3/ }).waitFor({ timeout: 30_000 });
    expect(sdListings().map((r) => JSON.parse(r.body!))).toEqual([{ storage: 'SD', path: '/' }]);
    expect(await panel.locator('.audio-entry-name').allTextContents()).toEqual(['loops', 'rain.mp3']);

    // Back to a trigger and into the tab again: the same folder comes from the cache.
    await tabs.first().click();
    await tabs.filter({ hasText: 'Ambient Audio' }).click();
    await panel.getByRole('button', { name: /rain\.mp3/ }).waitFor();
    expect(sdListings()).toHaveLength(1);
    // Refresh empties the cache and lists the folder on show again.
    await panel.getByRole('button', { name: 'Refresh' }).click();
    await expect.poll(() => sdListings().length, POLL).toBe(2);
    await panel.getByRole('button', { name: /rain\.mp3/ }).waitFor();

    await panel.getByRole('button', { name: /rain\.mp3/ }).click();
    await panel.getByRole('button', { name: 'Apply' }).click();
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe(`Ambient audio saved to show.json on ${ID}.`);
    await page.screenshot({ path: screenshotPath('ambient-ble-1280.png') });

    await addProbe(page);
    const written = await page.evaluate(async (id) => {
      const snapshot = await (window as unknown as ProbeWindow).qorviProbe.sendDeviceText(id, 'GET_SHOW');
      return snapshot.discoveredDevices.find((d) => d.deviceId === id)?.lastResponsePayload ?? '';
    }, ID);
    const show = JSON.parse(written) as { shows: Record<string, unknown>[] };
    expect(show.shows[0]).not.toHaveProperty('outputs');
    expect((show.shows[0] as { sounds: { ambient: unknown } }).sounds.ambient).toMatchObject({
      file: '/rain.mp3',
      source: 'external',
      volume: 60,
    });

    // The trigger audio dialog's Refresh lists the folder again and keeps the
    // focus meanwhile, rather than handing it to the dialog's box.
    await tabs.first().click();
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Trigger Audio' });
    await dialog.getByRole('button', { name: /rain\.mp3/ }).waitFor({ timeout: 30_000 });
    const listed = sdListings().length;
    await dialog.getByRole('button', { name: 'Refresh' }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => sdListings().length, POLL).toBe(listed + 1);
    await dialog.getByRole('button', { name: /rain\.mp3/ }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Refresh');
    expect(errors).toEqual([]);
    await page.close();
  });
});
