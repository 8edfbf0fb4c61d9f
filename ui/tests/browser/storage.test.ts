// The Storage tab in Chromium against qorvi-testhost: a device on WiFi whose
// simulated LAN controller really fetches the picked MP3 from the back end's
// one-shot server, lists its internal media folder and deletes from it, the
// device's faults as the user reads them, a refused name, and the demo device,
// which cannot take an upload but keeps a library of trigger files.

import { createHash } from 'node:crypto';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { addProbe, launchChromium, openWithStorage, TestHost, type ProbeWindow } from './harness';
import { SimLan } from './sim-lan';

const KEY = Buffer.alloc(32, 0xe5).toString('base64');
const OK = { deviceId: 'AA:BB:CC:00:00:51', name: 'Lan Media', serial: 'QV4-LAN-0051' };
const WALLED = { deviceId: 'AA:BB:CC:00:00:52', name: 'Lan Walled', serial: 'QV4-LAN-0052' };
type Device = typeof OK;

// An MP3's head and some frames' worth of bytes that are not all alike, all
// below 128 so that the host's data directory holds them as they are.
const DOOR = Buffer.concat([
  Buffer.from('ID3\x03\x00\x00\x00\x00\x00\x00', 'latin1'),
  Buffer.from(Array.from({ length: 6000 }, (_, i) => (i * 31) % 127)),
]);
const STORAGE = { spiffs: { total_kb: 1024, used_kb: 256, free_kb: 768 } };
const BASE_FILES = {
  'show.json': JSON.stringify({ shows: [] }),
  'controller.json': JSON.stringify({ peripherals: { outputs: [{ id: 1, type: 'relay' }] } }),
  'trigger1.json': JSON.stringify({ triggers: [] }),
  'trigger2.json': JSON.stringify({ triggers: [] }),
  // A track already in the internal media folder, and a file beside the folder that is not listed.
  'spiffs:/media/Bell.mp3': 'ID3 bell',
  'spiffs:/notes.mp3': 'not media',
};

let sim: SimLan;
let host: TestHost;
let pageUrl: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;

beforeAll(async () => {
  const acks = { get_storage: { data: STORAGE } };
  sim = await SimLan.start([
    { serial: OK.serial, key: KEY, files: BASE_FILES, acks },
    { serial: WALLED.serial, key: KEY, files: BASE_FILES, acks, mediaFault: 'unreachable' },
  ]);
  ({ host, url: pageUrl } = await TestHost.start({
    args: ['--mdns-target', sim.mdns],
    files: { 'Door.mp3': DOOR.toString('latin1'), 'x.wav': 'RIFF....WAVE' },
    // Taken in order by the tests below.
    dialogs: [
      { path: 'Door.mp3' },
      { path: 'Door.mp3' },
      { path: 'x.wav' },
      { path: 'Door.mp3' },
      { path: 'barn-door.qrv' },
      { path: 'barn-door.qrv' },
    ],
  }));
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await sim?.stop();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

async function openStorage(d: Device): Promise<{ page: Page; errors: string[] }> {
  const { page, errors } = await openWithStorage(browser.context, pageUrl, {
    qorvi_managed_devices: JSON.stringify([{ deviceId: d.deviceId, name: d.name }]),
    qorvi_connection_routes: JSON.stringify({ [d.deviceId]: 'wifi' }),
    qorvi_lan_endpoints: JSON.stringify({
      [d.deviceId]: { ip: '127.0.0.1', tcpPort: sim.port(d.serial), udpPort: 5885, serial: d.serial },
    }),
    qorvi_lan_keys: JSON.stringify({ [d.deviceId]: KEY }),
  });
  page.setDefaultTimeout(15_000);
  await page
    .getByRole('complementary', { name: 'Sidebar' })
    .getByRole('button', { name: new RegExp(d.name) })
    .first()
    .click();
  await page.getByRole('tab', { name: 'Storage' }).click();
  await firstListingRead(page);
  return { page, errors };
}

/**
 * Waits for the tab's first read of the media folder to end: while it runs the
 * buttons are disabled, and a press that lands as they turn so is lost.
 */
async function firstListingRead(page: Page): Promise<void> {
  const media = page.getByRole('region', { name: 'Storage' });
  await expect
    .poll(
      async () =>
        (await media.getByText('Press Refresh to read the media on this device.').count()) === 0 &&
        (await media.getByRole('button', { name: 'Upload…' }).isEnabled()),
      { timeout: 15_000 },
    )
    .toBe(true);
}

const progress = (page: Page) => page.getByRole('status', { name: 'Upload progress' });
const statusLine = (page: Page) => page.getByRole('status', { name: 'Status line' });
const mediaNames = (page: Page) =>
  page.getByRole('list', { name: 'Media files' }).locator('.storage-file-name').allTextContents();

/** Steps the page's clock a poll at a time until the progress line reads `done`. */
async function stepUntil(page: Page, done: RegExp): Promise<string> {
  let text = '';
  await expect
    .poll(
      async () => {
        await page.clock.runFor(1000);
        text =
          (await progress(page)
            .textContent({ timeout: 200 })
            .catch(() => '')) ?? '';
        return done.test(text);
      },
      { timeout: 20_000, interval: 50 },
    )
    .toBe(true);
  return text;
}

/** Starts an upload under the page's stepped clock and follows it until the progress line reads `done`. */
async function uploadUntil(page: Page, done: RegExp): Promise<string> {
  await page.clock.install();
  await page.getByRole('button', { name: 'Upload…' }).click();
  return stepUntil(page, done);
}

describe('the Storage tab of a device on WiFi', () => {
  it('shows the internal usage and uploads an MP3 that the controller fetches from this computer', async () => {
    const { page, errors } = await openStorage(OK);
    await page.getByText('768.0 KB free of 1.0 MB').waitFor();
    expect(await page.getByRole('meter', { name: 'Internal storage used' }).getAttribute('aria-valuenow')).toBe('25');
    // The first load lists the internal /media folder (the device's own load
    // lists its root for the trigger files, before or after it).
    await expect.poll(() => mediaNames(page)).toEqual(['Bell.mp3']);
    const listings = sim.requests(OK.serial).filter((r) => r.command === 'list_files');
    expect(listings.map((r) => r.args)).toContainEqual(expect.objectContaining({ storage: 'SPIFFS', path: '/media' }));
    expect(await page.getByRole('button', { name: 'Upload…' }).getAttribute('title')).toBe(
      'Add an .mp3 to this device. Max 512.0 KB per file, 24-character name.',
    );

    await addProbe(page);
    // While the device checks the file, the one-shot server still stands and tells what it served.
    await uploadUntil(page, /Checking the file on the device…/);
    expect(host.dialogsShown.at(-1)?.title).toBe('Choose Media File');
    const server = await page.evaluate(() => (window as unknown as ProbeWindow).qorviProbe.mediaUploadStatus());
    expect(server).toMatchObject({ connections: 1, served: true, bytesSent: DOOR.length });
    expect(await stepUntil(page, /is on the device\./)).toContain('Door.mp3 is on the device.');
    const sha = createHash('sha256').update(DOOR).digest('hex');
    expect(sim.stored(OK.serial)).toEqual([
      { serial: OK.serial, stored: '/media/Door.mp3', size: DOOR.length, sha256: sha },
    ]);
    const download = sim.requests(OK.serial).find((r) => r.command === 'download_file');
    expect(download?.args).toMatchObject({ path: '/media/Door.mp3', sha256: sha });
    expect((download?.args as { url: string }).url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    // The list is read again once the file is on the device.
    const gets = () => sim.requests(OK.serial).filter((r) => r.command === 'get_storage');
    await expect.poll(() => gets().length, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
    await expect.poll(() => mediaNames(page)).toEqual(['Bell.mp3', 'Door.mp3']);

    await page.getByRole('button', { name: 'Dismiss' }).click();
    await expect.poll(() => progress(page).count()).toBe(0);

    // Deleted at once, without a confirmation, and the folder read again.
    await page.getByRole('button', { name: 'Delete', exact: true }).nth(1).click();
    await expect.poll(() => statusLine(page).textContent()).toBe('Deleted Door.mp3.');
    expect(sim.requests(OK.serial).find((r) => r.command === 'delete_media')?.args).toEqual({
      file: '/media/Door.mp3',
    });
    await expect.poll(() => mediaNames(page)).toEqual(['Bell.mp3']);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('reads a download that never reached this computer as the firewall', async () => {
    const { page, errors } = await openStorage(WALLED);
    await page.getByText('768.0 KB free of 1.0 MB').waitFor();
    const text = await uploadUntil(page, /firewall/);
    expect(text).toContain(
      "The device couldn't reach this computer. Allow Qorvi Duzuzoz Urarud to accept incoming connections in your firewall settings, then try again — macOS and Windows block this the first time.",
    );
    expect(sim.stored(WALLED.serial)).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('refuses a picked file that is not an MP3 before any server starts', async () => {
    const { page, errors } = await openStorage(OK);
    await page.getByText('768.0 KB free of 1.0 MB').waitFor();
    const before = sim.requests(OK.serial).filter((r) => r.command === 'download_file').length;
    await page.getByRole('button', { name: 'Upload…' }).click();
    await expect.poll(() => progress(page).textContent()).toContain('Only .mp3 files can be stored on the device.');
    expect(sim.requests(OK.serial).filter((r) => r.command === 'download_file')).toHaveLength(before);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the Storage tab of the demo device', () => {
  async function openDemo(): Promise<{ page: Page; errors: string[] }> {
    const { page, errors } = await openWithStorage(browser.context, pageUrl, {});
    page.setDefaultTimeout(15_000);
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: /Demo Controller \(Vask\)/ })
      .click();
    await page.getByRole('tab', { name: 'Storage' }).click();
    await firstListingRead(page);
    return { page, errors };
  }

  it('cannot take an upload, having no IP address', async () => {
    const { page, errors } = await openDemo();
    await page.getByRole('button', { name: 'Upload…' }).click();
    await expect.poll(() => progress(page).textContent()).toContain("Upload failed: 'qorvi-demo' is not an IP address");
    expect(errors).toEqual([]);
    await page.close();
  });

  it('lists, downloads, uploads and deletes the trigger files of its library', async () => {
    const { page, errors } = await openDemo();
    const dialogsBefore = host.dialogsShown.length;
    await page.getByRole('tab', { name: 'Triggers' }).click();
    const section = page.getByLabel('Triggers', { exact: true });
    await section.getByText('No trigger files on the device. Use Upload…, or save one from the Show Editor.').waitFor();

    // A copy put in the library from the Show Editor.
    await page.getByRole('tab', { name: 'Show Editor' }).click();
    await page.getByRole('button', { name: 'Save Trigger As ▾' }).click();
    await page.getByRole('menuitem', { name: 'To Device Library' }).click();
    const prompt = page.getByRole('dialog', { name: 'Save to Device Library' });
    await prompt.getByRole('textbox', { name: 'Filename' }).fill('barn-door');
    await prompt.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => statusLine(page).textContent()).toContain('Saved /trigger/barn-door.json');

    await page.getByRole('tab', { name: 'Storage' }).click();
    await page.getByRole('tab', { name: 'Triggers' }).click();
    const files = section.getByRole('list', { name: 'Trigger files' });
    await expect.poll(() => files.locator('.storage-file-name').allTextContents()).toEqual(['barn-door']);

    await files.getByRole('button', { name: 'Download' }).click();
    await expect
      .poll(() => section.locator('.storage-status').textContent())
      .toMatch(/^Saved barn-door to: .*barn-door\.qrv$/);
    // The copy goes back into the library from this computer.
    await section.getByRole('button', { name: 'Upload…' }).click();
    await expect
      .poll(() => section.locator('.storage-status').textContent())
      .toBe('barn-door is now in the device library.');
    expect(host.dialogsShown.slice(dialogsBefore).map((d) => [d.kind, d.title])).toEqual([
      ['save', 'Save Show'],
      ['open', 'Choose Trigger File'],
    ]);

    // Delete asks first; only the confirmation deletes.
    await files.getByRole('button', { name: 'Delete' }).click();
    await files.getByRole('button', { name: 'Cancel' }).click();
    await files.getByRole('button', { name: 'Delete' }).click();
    await files.getByRole('button', { name: 'Confirm delete' }).click();
    await section.getByText('No trigger files on the device. Use Upload…, or save one from the Show Editor.').waitFor();
    expect(await section.locator('.storage-status').textContent()).toBe('Deleted barn-door from the device library.');
    expect(errors).toEqual([]);
    await page.close();
  });
});
