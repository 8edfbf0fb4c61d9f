// Manual Testing's Audio Controls in Chromium against qorvi-testhost: on the
// demo device (also after its Ambient Audio tab listed a folder on this
// computer in the browser the two share), and on a simulated LAN controller
// pinned to WiFi whose SD card holds a small tree.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { statusLine } from './demo-page';
import { launchChromium, openWithStorage, screenshotPath, TestHost } from './harness';
import { SimLan } from './sim-lan';

const KEY = Buffer.alloc(32, 0x7c).toString('base64');
const D = { deviceId: 'AA:BB:CC:00:00:71', name: 'Lan Hall', serial: 'QV4-LAN-0071' };
const CONTROLLER = { peripherals: { outputs: [{ id: 1, type: 'relay' }], intputs: [{}], audio: [{ id: 'audio1' }] } };

let sim: SimLan;
let host: TestHost;
let pageUrl: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;

beforeAll(async () => {
  sim = await SimLan.start([
    {
      serial: D.serial,
      key: KEY,
      files: {
        'show.json': JSON.stringify({ shows: [] }),
        'controller.json': JSON.stringify(CONTROLLER),
        'trigger1.json': JSON.stringify({
          triggers: [
            {
              name: 'Door',
              outputs: [{ outputId: 'output-1', name: 'Output 1', enabled: true, activationSequences: [] }],
            },
          ],
        }),
        'sd:/music/rain.mp3': 'ID3 rain',
        'sd:/music/deep/wind.mp3': 'ID3 wind',
        'sd:/top.mp3': 'ID3 top',
      },
    },
  ]);
  ({ host, url: pageUrl } = await TestHost.start({ args: ['--mdns-target', sim.mdns] }));
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await sim?.stop();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

async function openAudioTab(page: Page, deviceName: RegExp) {
  await page.getByRole('complementary', { name: 'Sidebar' }).getByRole('button', { name: deviceName }).first().click();
  await page
    .getByRole('navigation', { name: 'Workspace tabs' })
    .getByRole('tab', { name: 'Manual Testing', exact: true })
    .click();
  await page.getByRole('tablist', { name: 'Manual Testing tabs' }).getByRole('tab', { name: 'Audio Controls' }).click();
  return page.locator('.manual-audio');
}

/** Moves a slider to a value and lets go of it at once. */
async function dragAndRelease(page: Page, label: string, value: number) {
  const slider = page.locator('.manual-audio').getByRole('slider', { name: label, exact: true });
  await slider.fill(String(value));
  await slider.dispatchEvent('pointerup');
}

describe('Manual Testing audio on the demo device', () => {
  it('lists the folder on Refresh, sets the volume, and keeps the amplifier mode to Bluetooth', async () => {
    const { page, errors } = await openWithStorage(browser.context, pageUrl, {});
    await page.setViewportSize({ width: 1280, height: 800 });
    const audio = await openAudioTab(page, /Demo Controller/);
    await audio.getByText('Select a storage source and click Refresh.').waitFor();
    expect(await audio.getByLabel('Storage', { exact: true }).locator('option').allTextContents()).toEqual([
      'SD Card',
      'Internal',
    ]);
    await audio.getByRole('button', { name: 'Refresh' }).click();
    await audio.getByText('No MP3 files found in this folder.').waitFor();
    await dragAndRelease(page, 'Volume', 70);
    await expect.poll(() => statusLine(page).textContent()).toBe('Volume set to 70.');
    const boost = audio.getByRole('button', { name: '⚡ Boost' });
    expect(await boost.isDisabled()).toBe(true);
    expect(await audio.getByText('Amp mode (AMP_MODE) is only available over Bluetooth').count()).toBe(1);
    await page.screenshot({ path: screenshotPath('manual-audio-1280.png') });
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.screenshot({ path: screenshotPath('manual-audio-1100.png') });
    expect(errors).toEqual([]);
    await page.close();
  });

  it('after the Ambient Audio tab lists the storage its selector shows, and leaves the ambient tab its own', async () => {
    const { page, errors } = await openWithStorage(browser.context, pageUrl, {});
    page.setDefaultTimeout(15_000);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: /Demo Controller/ })
      .first()
      .click();
    const ambientTab = page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab', { name: 'Ambient Audio' });
    await ambientTab.click();
    const ambient = page.locator('.ambient-panel');
    await ambient.getByText('Pick a folder of MP3s — sub-folders are browsable.').waitFor();
    expect(await ambient.getByLabel('Storage', { exact: true }).locator('option').allTextContents()).toEqual([
      'Local Computer',
    ]);

    const audio = await openAudioTab(page, /Demo Controller/);
    const storage = audio.getByLabel('Storage', { exact: true });
    const shown = () =>
      audio.locator('.audio-browser-toolbar').evaluate((bar) => {
        const select = bar.querySelector('select') as HTMLSelectElement;
        return {
          selected: select.selectedOptions[0]?.textContent ?? null,
          value: select.value,
          label: bar.querySelector('strong')?.textContent ?? null,
          path: bar.querySelector('code')?.textContent ?? null,
        };
      });
    await audio.getByText('Select a storage source and click Refresh.').waitFor();
    expect(await storage.locator('option').allTextContents()).toEqual(['SD Card', 'Internal']);
    expect(await shown()).toEqual({ selected: 'SD Card', value: 'SD', label: 'SD Card', path: '/' });
    expect(await audio.getByText('No folder chosen yet — pick one to browse your own MP3s.').count()).toBe(0);
    await page.screenshot({ path: screenshotPath('manual-audio-after-ambient.png') });

    await audio.getByRole('button', { name: 'Refresh' }).click();
    await audio.getByText('No MP3 files found in this folder.').waitFor();
    expect(await shown()).toEqual({ selected: 'SD Card', value: 'SD', label: 'SD Card', path: '/' });
    await storage.selectOption('SPIFFS');
    await audio.getByText('No media on this device. Add files in Storage → Media.').waitFor();
    expect(await shown()).toEqual({ selected: 'Internal', value: 'SPIFFS', label: 'Internal', path: null });

    // The ambient tab goes back to its own storage.
    await page
      .getByRole('navigation', { name: 'Workspace tabs' })
      .getByRole('tab', { name: 'Show Editor', exact: true })
      .click();
    await ambientTab.click();
    await ambient.getByText('Pick a folder of MP3s — sub-folders are browsable.').waitFor();
    expect(await ambient.getByLabel('Storage', { exact: true }).inputValue()).toBe('LOCAL');
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('Manual Testing audio over WiFi', () => {
  it('opens folders, sends a dragged volume once at release, and stops before it plays', async () => {
    const { page, errors } = await openWithStorage(browser.context, pageUrl, {
      qorvi_managed_devices: JSON.stringify([{ deviceId: D.deviceId, name: D.name }]),
      qorvi_connection_routes: JSON.stringify({ [D.deviceId]: 'wifi' }),
      qorvi_lan_endpoints: JSON.stringify({
        [D.deviceId]: { ip: '127.0.0.1', tcpPort: sim.port(D.serial), udpPort: 5885, serial: D.serial },
      }),
      qorvi_lan_keys: JSON.stringify({ [D.deviceId]: KEY }),
    });
    page.setDefaultTimeout(15_000);
    const audio = await openAudioTab(page, new RegExp(D.name));
    await audio.getByRole('button', { name: 'Refresh' }).click();
    await audio.getByRole('button', { name: /music/ }).click();
    await audio.getByRole('button', { name: /rain\.mp3/ }).waitFor();
    expect(await audio.locator('.audio-entry-name').allTextContents()).toEqual(['deep', 'rain.mp3']);
    const lists = sim
      .requests(D.serial)
      .filter((r) => r.command === 'list_files' && (r.args as { storage?: string }).storage === 'SD')
      .map((r) => r.args);
    expect(lists).toEqual([
      { storage: 'SD', path: '/' },
      { storage: 'SD', path: '/music' },
    ]);

    const before = sim.requests(D.serial).length;
    await dragAndRelease(page, 'Volume', 35);
    await expect.poll(() => statusLine(page).textContent()).toBe('Volume set to 35.');
    await audio.getByRole('button', { name: /rain\.mp3/ }).click();
    await audio.getByRole('button', { name: '▶ Play' }).click();
    await expect.poll(() => statusLine(page).textContent()).toBe('Playing rain.mp3.');
    const after = sim
      .requests(D.serial)
      .slice(before)
      .filter((r) => r.command === 'audio_control' || r.command === 'play_audio');
    expect(after.map((r) => [r.command, r.args])).toEqual([
      ['audio_control', { action: 'volume', value: 35 }],
      ['audio_control', { action: 'stop' }],
      ['play_audio', expect.objectContaining({ file: '/music/rain.mp3', storage: 'external' })],
    ]);
    expect(errors).toEqual([]);
    await page.close();
  });
});
