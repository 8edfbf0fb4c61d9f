// An adopted controller reached over Bluetooth, in Chromium against
// qorvi-testhost with a simulated fleet: opening it loads its files from the
// controller and keeps them in the file cache, a reload takes them from the
// cache, a changed file is read again; Send to Device, the device library and
// Play go to the controller's own files and commands.

import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { doubleClickAt, lane, pill, statusLine } from './demo-page';
import { answerDialogs, loadWithBleDevice, deviceReply as replyOf, hostSuite, type DeviceRequest } from './harness';
import { DOOR_TRIGGER, enrolledV1Controller, adoptedDeviceFiles, TWO_RELAYS } from './fleet';

const ID = 'AA:BB:CC:00:00:51';
const NAME = 'Vask Barn';
const SERIAL = 'V51';
const KEY_HEX = '5a'.repeat(32);
const CONTROLLER = TWO_RELAYS;

const FLEET = {
  adapter: true,
  peripherals: [
    enrolledV1Controller(
      { id: ID, name: NAME, serial: SERIAL, keyHex: KEY_HEX },
      {
        'spiffs:/show.json': JSON.stringify({ shows: [] }),
        'spiffs:/controller.json': JSON.stringify(CONTROLLER),
        'spiffs:/trigger1.json': JSON.stringify(DOOR_TRIGGER),
      },
    ),
  ],
};

// Page calls queue behind the page's long ones; give them time.
const POLL = { timeout: 30_000 };

const suite = hostSuite({
  sim: FLEET,
  files: adoptedDeviceFiles({ id: ID, name: NAME, serial: SERIAL, keyHex: KEY_HEX }),
});

/** What the controller has decoded so far, from the host's report lines. */
function requests(): DeviceRequest[] {
  return suite.host.deviceRequests;
}
const commandsSince = (from: number) =>
  requests()
    .slice(from)
    .map((r) => r.command);
const cacheLines = (from: number) =>
  suite.host.stdout
    .slice(from)
    .split('\n')
    .filter((l) => l.startsWith(`[cache] `));

async function cacheFile(): Promise<Record<string, { md5: string; content: string }>> {
  const dir = join(suite.host.dir, 'ble-file-cache');
  const [name] = await readdir(dir);
  return JSON.parse(await readFile(join(dir, name!), 'utf8'));
}

let page: Page;
let errors: string[] = [];

async function openDevice(): Promise<void> {
  const sidebar = page.getByRole('complementary', { name: 'Sidebar' });
  await sidebar
    .getByRole('button', { name: new RegExp(NAME) })
    .first()
    .click();
}

/** The device's reply to one text command, sent the way the interface sends it. */
const deviceReply = (text: string) => replyOf(page, ID, text);

const tabs = () => page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab');

describe('a Bluetooth controller’s files', () => {
  it('are read from the controller into an empty cache', async () => {
    page = await suite.browser.context.newPage();
    page.setDefaultTimeout(15_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    page.on('pageerror', (e) => errors.push(e.message));
    const out = suite.host.stdout.length;
    await loadWithBleDevice(page, suite.url, { id: ID, name: NAME });
    await openDevice();
    await expect.poll(() => cacheLines(out).some((l) => l.startsWith(`[cache] summary ${ID}:`)), POLL).toBe(true);
    expect(cacheLines(out)).toEqual(
      expect.arrayContaining([
        `[cache] MISS controller.json (${ID}) — not in local cache → will download`,
        `[cache] MISS show.json (${ID}) — not in local cache → will download`,
        `[cache] MISS system.json (${ID}) — device reported no md5 → will download`,
      ]),
    );
    await expect.poll(() => tabs().allTextContents(), POLL).toEqual(['Door', 'trigger2', 'Ambient Audio']);
    expect(commandsSince(0)).toEqual(
      expect.arrayContaining(['GET_MD5S', 'GET_SHOW', 'LIST_FILES', 'GET_CONTROLLER', 'GET_TRIGGER']),
    );
    const bodies = requests().map((r) => [r.command, r.body]);
    expect(bodies).toContainEqual(['GET_SHOW', '{"filename":"/show.json"}']);
    expect(bodies).toContainEqual(['LIST_FILES', '{"storage":"SPIFFS","path":"/"}']);
    expect(bodies).toContainEqual(['GET_TRIGGER', '{"filename":"/trigger1.json"}']);
    await expect
      .poll(async () => Object.keys(await cacheFile().catch(() => ({}))).sort(), POLL)
      .toEqual(expect.arrayContaining(['controller', 'show', 'trigger1.json']));
    expect((await cacheFile())['trigger1.json']?.content).toBe(JSON.stringify(DOOR_TRIGGER));
    await expect.poll(() => lane(page, 'Output 1').locator('.timeline-clip').count(), POLL).toBe(1);
    await lane(page, 'Output 2').waitFor();
  }, 90_000);

  it('come from the cache after a reload, the listing and checksums still asked of the controller', async () => {
    const out = suite.host.stdout.length;
    const from = requests().length;
    await page.reload();
    await openDevice();
    await expect.poll(() => cacheLines(out).some((l) => l.startsWith(`[cache] summary ${ID}:`)), POLL).toBe(true);
    const lines = cacheLines(out);
    for (const file of ['controller.json', 'show.json', 'trigger1.json']) {
      expect(
        lines.some((l) => l.startsWith(`[cache] HIT  ${file} (${ID}) — md5 `)),
        lines.join('\n'),
      ).toBe(true);
    }
    await expect.poll(() => tabs().allTextContents(), POLL).toEqual(['Door', 'trigger2', 'Ambient Audio']);
    const asked = commandsSince(from);
    expect(asked).toEqual(expect.arrayContaining(['GET_MD5S', 'LIST_FILES']));
    for (const cached of ['GET_SHOW', 'GET_CONTROLLER', 'GET_TRIGGER']) expect(asked).not.toContain(cached);
  }, 90_000);

  it('sends an edit into the controller’s trigger file and its cache entry', async () => {
    await lane(page, 'Output 2').locator('.timeline-clip').count();
    await doubleClickAt(lane(page, 'Output 2'), 5, 16);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    await page.getByRole('button', { name: 'Send to Device' }).click();
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe(`SAVE_FILE (trigger1.json) completed on ${ID}.`);
    await expect.poll(() => pill(page).textContent(), POLL).toBe('Saved');
    const stored = JSON.parse(await deviceReply('READ_FILE:{"path":"/trigger1.json"}')) as { content: string };
    const sent = JSON.parse(stored.content) as typeof DOOR_TRIGGER;
    expect(sent.triggers[0]!.outputs.map((o) => o.outputId)).toContain('output-2');
    expect((await cacheFile())['trigger1.json']?.content).toBe(stored.content);

    // Read again after a reload: the controller's checksum moved on.
    const out = suite.host.stdout.length;
    const from = requests().length;
    await page.reload();
    await openDevice();
    await expect.poll(() => cacheLines(out).some((l) => l.startsWith(`[cache] summary ${ID}:`)), POLL).toBe(true);
    expect(cacheLines(out).some((l) => l.startsWith(`[cache] MISS trigger1.json (${ID}) — md5 changed`))).toBe(true);
    await expect.poll(() => commandsSince(from).includes('GET_TRIGGER'), POLL).toBe(true);
    await expect.poll(() => lane(page, 'Output 2').locator('.timeline-clip').count(), POLL).toBe(1);
    expect(await lane(page, 'Output 1').locator('.timeline-clip').count()).toBe(1);
  }, 90_000);

  it('keeps a library copy on the controller and opens it; a copy deleted there leaves the list', async () => {
    await page.getByRole('button', { name: 'Save Trigger As ▾' }).click();
    await page.getByRole('menuitem', { name: 'To Device Library' }).click();
    const prompt = page.getByRole('dialog', { name: 'Save to Device Library' });
    await prompt.getByRole('textbox', { name: 'Filename' }).fill('barn-door');
    await prompt.getByRole('button', { name: 'Save' }).click();
    await expect
      .poll(() => statusLine(page).textContent(), POLL)
      .toBe('Saved /trigger/barn-door.json. Library files are stored, not run.');
    // Listed each time the dialog opens, the same listing twice in a row too.
    const library = page.getByRole('dialog', { name: 'Device Library' });
    await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
    await page.getByRole('menuitem', { name: 'From Device Library' }).click();
    await library.getByRole('button', { name: 'barn-door' }).waitFor();
    await library.locator('footer').getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Clear Triggers' }).click();
    await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
    await page.getByRole('menuitem', { name: 'From Device Library' }).click();
    // The cleared document gives way to the copy once the user agrees.
    const asked = answerDialogs(page, [true]);
    await library.getByRole('button', { name: 'barn-door' }).click();
    await expect
      .poll(() => statusLine(page).textContent(), POLL)
      .toBe('Opened barn-door from the device library — a copy, not the running trigger.');
    expect(asked).toEqual(['confirm: Discard the changes to trigger1.json?']);
    expect(await lane(page, 'Output 2').locator('.timeline-clip').count()).toBe(1);
    const bodies = requests().map((r) => [r.command, r.body]);
    expect(bodies).toContainEqual(['LIST_FILES', '{"storage":"SPIFFS","path":"/trigger"}']);
    expect(bodies).toContainEqual(['READ_FILE', '{"path":"/trigger/barn-door.json"}']);
    const stored = JSON.parse(await deviceReply('READ_FILE:{"path":"/trigger/barn-door.json"}')) as { content: string };
    expect(JSON.parse(stored.content)).toHaveProperty('shows');

    // Deleted on the controller, the copy is gone from the dialog's list.
    expect(JSON.parse(await deviceReply('DELETE_FILE:{"path":"/trigger/barn-door.json"}'))).toEqual({
      deleted: '/trigger/barn-door.json',
    });
    await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
    await page.getByRole('menuitem', { name: 'From Device Library' }).click();
    await library
      .getByText('Nothing saved here yet. Use Save Trigger As › Device Library to put a copy on the device.')
      .waitFor();
    await library.locator('footer').getByRole('button', { name: 'Close' }).click();
  }, 90_000);

  it('plays the open trigger on the controller', async () => {
    const from = requests().length;
    await page.getByRole('button', { name: '▶ Play' }).click();
    await expect
      .poll(
        () =>
          requests()
            .slice(from)
            .map((r) => [r.command, r.body]),
        POLL,
      )
      .toContainEqual(['RUN_TRIGGER', '{"trigger_id":0}']);
    expect(errors).toEqual([]);
    await page.close();
  }, 60_000);
});
