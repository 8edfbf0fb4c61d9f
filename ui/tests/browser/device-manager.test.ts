// The Device Manager in Chromium against qorvi-testhost with a simulated
// fleet: adoption through the pair dialog and its outcomes, removal, and the
// timed Bluetooth scan.

import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { hostSuite, launchChromium, openWithStorage } from './harness';

const V1 = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';
const controller = (n: number, name: string, members: Record<string, unknown>) => ({
  id: `AA:BB:CC:00:00:4${n}`,
  name,
  advertises: [V1],
  layout: 'v1',
  rssi: -60,
  ...members,
});
const FLEET = {
  adapter: true,
  peripherals: [
    controller(1, 'Vask Porch', {
      deviceInfo: { model: 'QV Vask 4', serial: 'V1', auth_model: 3 },
      pairingMode: true,
      enroll: { result: 0, slot: 2 },
    }),
    controller(2, 'Vask Sleepy', { deviceInfo: { model: 'QV Vask 4', serial: 'V2', auth_model: 3 } }),
    controller(3, 'Vask Full', {
      deviceInfo: { model: 'QV Vask 4', serial: 'V3', auth_model: 3 },
      pairingMode: true,
      enroll: { result: 20 },
    }),
    controller(4, 'Vask Old', { deviceInfo: { model: 'QV Vask 4', serial: 'V4', auth_model: 2 } }),
    controller(5, 'Vask New', { deviceInfo: { model: 'QV Vask 4', serial: 'V5', auth_model: 4 } }),
  ],
};

// Page calls queue behind the page's long ones (the network browse); give them time.
const POLL = { timeout: 15_000 };

const GONE = 'AA:BB:CC:00:00:49';
const managedIds = async () =>
  JSON.parse(await readFile(join(suite.host.dir, 'managed-ble-devices.json'), 'utf8')).managedDeviceIds;

const suite = hostSuite({
  sim: FLEET,
  // The back end's waits for the simulated radio pass in virtual time.
  args: ['--virtual-time'],
  // A device this computer manages already, for the removal.
  files: {
    'managed-ble-devices.json': JSON.stringify({
      managedDeviceIds: [GONE],
      managedDeviceNames: { [GONE]: 'Gone Soon' },
    }),
  },
});

const card = (page: Page, name: string) =>
  page.getByRole('list', { name: 'Devices' }).getByRole('listitem', { name, exact: true });

async function openDeviceManager() {
  const opened = await openWithStorage(suite.browser.context, suite.url, {});
  await opened.page.getByRole('heading', { name: 'Device Manager' }).waitFor();
  await opened.page.getByRole('button', { name: 'SCAN BLUETOOTH' }).click();
  await card(opened.page, 'Vask Porch').waitFor({ timeout: 15_000 });
  return opened;
}

describe('adoption', () => {
  it('pairs a Vask in pairing mode through the pair dialog and lists it once', async () => {
    const { page, errors } = await openDeviceManager();
    await card(page, 'Vask Porch').getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'Pair Vask Porch' });
    await dialog.waitFor();
    expect(await dialog.getByRole('listitem').first().textContent()).toBe(
      'Hold Record + Output 1 on the keypad together for 5 seconds.',
    );
    await dialog.getByRole('button', { name: 'Pair' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect
      .poll(
        async () => JSON.parse((await page.evaluate(() => localStorage.getItem('qorvi_managed_devices'))) ?? '[]'),
        POLL,
      )
      .toEqual([{ deviceId: 'AA:BB:CC:00:00:41', name: 'Vask Porch' }]);
    expect((await managedIds()).filter((id: string) => id === 'AA:BB:CC:00:00:41')).toHaveLength(1);
    // Connected at once, the device opens in the workspace; otherwise the card waits to be opened.
    await expect
      .poll(async () => {
        const view = await page.locator('main').getAttribute('data-view');
        const message = await page
          .locator('.scan-message')
          .textContent()
          .catch(() => null);
        return view === 'timeline' || message === 'Paired Vask Porch — tap Open when it appears.';
      }, POLL)
      .toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  }, 60_000);

  it.each([
    ['Vask Sleepy', 'not in pairing mode', null],
    [
      'Vask Full',
      'already paired with the most computers',
      'This device is already paired with the maximum number of computers. Remove one from the device, or factory reset it, then try again.',
    ],
  ])('keeps the dialog open for %s (%s)', async (name, _, error) => {
    const { page } = await openDeviceManager();
    await card(page, name).getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: `Pair ${name}` });
    await dialog.getByRole('button', { name: 'Pair' }).click();
    await dialog.getByRole('button', { name: 'Pair' }).and(page.locator(':enabled')).waitFor();
    if (error === null) expect(await dialog.getByRole('alert').count()).toBe(0);
    else expect(await dialog.getByRole('alert').textContent()).toBe(error);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.close();
  });

  it('sends a device whose firmware is too old to the SD-card dialog, with the reason after the prefix', async () => {
    const { page } = await openDeviceManager();
    await card(page, 'Vask Old').getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'Update firmware via SD card' });
    await dialog.waitFor();
    const reason = await dialog.locator('.sd-card-reason').textContent();
    expect(reason).not.toContain('FIRMWARE_UPDATE_REQUIRED');
    expect(reason?.length).toBeGreaterThan(0);
    expect(await dialog.getByRole('button', { name: 'Download latest firmware' }).isEnabled()).toBe(true);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await page.close();
  });

  it('holds the focus in the SD-card dialog at 1280x800, scrolls it to its Close button and hands the focus back', async () => {
    const { page } = await openDeviceManager();
    await page.setViewportSize({ width: 1280, height: 800 });
    const add = card(page, 'Vask Old').getByRole('button', { name: 'Add device' });
    await add.click();
    const dialog = page.getByRole('dialog', { name: 'Update firmware via SD card' });
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    expect(box && box.y >= 0 && box.y + box.height <= 800, `the dialog at ${JSON.stringify(box)}`).toBe(true);
    expect(await dialog.evaluate((d) => d.contains(document.activeElement)), 'the focus in the dialog').toBe(true);
    // Tab from the last control comes round to the first, never leaving the dialog.
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      expect(await dialog.evaluate((d) => d.contains(document.activeElement)), `the focus after Tab ${i + 1}`).toBe(
        true,
      );
    }
    const close = dialog.getByRole('button', { name: 'Close' });
    await close.scrollIntoViewIfNeeded();
    const at = await close.boundingBox();
    expect(at && at.y >= 0 && at.y + at.height <= 800, `Close at ${JSON.stringify(at)}`).toBe(true);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await add.evaluate((b) => b === document.activeElement), 'the focus back on Add device').toBe(true);
    await page.close();
  });

  it('closes the SD-card dialog on Escape after the focus fell to the page, and takes the focus back into it', async () => {
    const { page } = await openDeviceManager();
    await card(page, 'Vask Old').getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'Update firmware via SD card' });
    await dialog.waitFor();
    const focusIn = () => dialog.evaluate((d) => d.contains(document.activeElement));
    // Tab on the last control comes round to the first.
    const ends = () =>
      dialog.evaluate((d) => {
        const controls = [
          ...d.querySelectorAll<HTMLElement>('button:not([disabled]), a[href], input, select, textarea'),
        ];
        return { first: controls[0]?.textContent, last: controls[controls.length - 1]?.textContent };
      });
    const { first, last } = await ends();
    expect(last).toBe('Close');
    await dialog.getByRole('button', { name: 'Close' }).focus();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(first);
    // Focus moved to a control of the page behind comes back into the dialog.
    await page.getByRole('button', { name: 'SCAN BLUETOOTH' }).evaluate((b: HTMLElement) => b.focus());
    expect(await focusIn(), 'the focus back in the dialog').toBe(true);
    // The focus falls to the page: Tab enters the dialog again, Escape closes it.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('Tab');
    expect(await focusIn(), 'the focus in the dialog after Tab').toBe(true);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('shows on the card why a device too new for this application cannot pair, without the prefix', async () => {
    const { page } = await openDeviceManager();
    await card(page, 'Vask New').getByRole('button', { name: 'Add device' }).click();
    const error = card(page, 'Vask New').locator('.device-card-error');
    await error.waitFor();
    const text = await error.textContent();
    expect(text).not.toContain('APP_UPDATE_REQUIRED');
    expect(text).toContain('Update the app, then try again.');
    await page.close();
  });
});

describe('the header and removal', () => {
  it('removes a managed device once the PIN warning is ticked', async () => {
    const { page } = await openWithStorage(suite.browser.context, suite.url, {
      qorvi_managed_devices: JSON.stringify([{ deviceId: GONE, name: 'Gone Soon' }]),
    });
    await card(page, 'Gone Soon').getByRole('button', { name: 'Remove Gone Soon' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Device' });
    const confirm = dialog.getByRole('button', { name: 'Remove Device' });
    expect(await confirm.isEnabled()).toBe(false);
    await dialog.getByRole('checkbox').check();
    await confirm.click();
    await expect
      .poll(() => page.locator('.scan-message').textContent(), POLL)
      .toBe('Device removed from this application.');
    expect(await card(page, 'Gone Soon').count()).toBe(0);
    expect(await managedIds()).not.toContain(GONE);
    await page.close();
  });

  it('scans Bluetooth for 10 seconds', async () => {
    const own = await launchChromium();
    try {
      await own.context.clock.install();
      const { page } = await openWithStorage(own.context, suite.url, {});
      await page.getByRole('heading', { name: 'Device Manager' }).waitFor();
      await expect.poll(() => page.getByRole('button', { name: 'SCAN BLUETOOTH' }).isEnabled(), POLL).toBe(true);
      await page.getByRole('button', { name: 'SCAN BLUETOOTH' }).click();
      await expect
        .poll(() => page.locator('.scan-message').textContent(), POLL)
        .toBe('BLE scan started. Scanning for 10 seconds...');
      await page.clock.fastForward(10_000);
      await expect.poll(() => page.locator('.scan-message').textContent(), POLL).toBe('Scan complete.');
    } finally {
      await own.close();
    }
  });
});

describe('without a Bluetooth adapter', () => {
  const bare = hostSuite({});

  it('says there is no adapter and sets no 10-second scan', async () => {
    const own = await launchChromium();
    try {
      await own.context.clock.install();
      const { page, errors } = await openWithStorage(own.context, bare.url, {});
      await page.getByRole('heading', { name: 'Device Manager' }).waitFor();
      await expect.poll(() => page.getByRole('button', { name: 'SCAN BLUETOOTH' }).isEnabled(), POLL).toBe(true);
      await page.getByRole('button', { name: 'SCAN BLUETOOTH' }).click();
      const noAdapter = 'No system BLE adapter detected. Enable Bluetooth and retry the scan.';
      await expect.poll(() => page.locator('.scan-message').textContent(), POLL).toBe(noAdapter);
      await page.clock.fastForward(10_000);
      // A scan stopped by a timer would have said so by the time a later call is answered.
      await page.getByRole('button', { name: 'SCAN BLUETOOTH' }).click();
      await expect.poll(() => page.locator('.scan-message').textContent(), POLL).toBe(noAdapter);
      expect(await page.locator('.scan-message').textContent()).not.toBe('Scan complete.');
      expect(errors).toEqual([]);
    } finally {
      await own.close();
    }
  });
});
