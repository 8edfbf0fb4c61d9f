// Edits to a Bluetooth controller's trigger file, in Chromium against
// qorvi-testhost with a simulated fleet, while the controller's link drops
// and comes back: the reconnect reloads every file from the controller, and
// the editor keeps the user's document; ↺ Refresh asks before it replaces it;
// a copy that changed on the controller meanwhile is said, and Send asks
// before it writes over it, while the controller's copy of what was sent is
// no change; the controller's copy takes the place of edits typed back only
// once the field is left. The controller is taken out of reach and brought
// back, and its file changed, through the host's standard input. Each case
// starts a host of its own, so that it runs alone and in any order.

import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { doubleClickAt, lane, pill, statusLine } from './demo-page';
import { answerDialogs, deviceReply, launchChromium, loadWithBleDevice, TestHost, type DeviceRequest } from './harness';
import { DOOR_TRIGGER, enrolledV1Controller, adoptedDeviceFiles, TWO_RELAYS } from './fleet';

const ID = 'AA:BB:CC:00:00:61';
const NAME = 'Vask Shed';
const SERIAL = 'V61';
const KEY_HEX = '6b'.repeat(32);
const CONTROLLER = TWO_RELAYS;

/** The host's options: the controller, adopted before, holding trigger1.json and `more` files. */
const hostOptions = (more: Record<string, string> = {}) => ({
  sim: {
    adapter: true,
    peripherals: [
      enrolledV1Controller(
        { id: ID, name: NAME, serial: SERIAL, keyHex: KEY_HEX },
        {
          'spiffs:/show.json': JSON.stringify({ shows: [] }),
          'spiffs:/controller.json': JSON.stringify(CONTROLLER),
          'spiffs:/trigger1.json': JSON.stringify(DOOR_TRIGGER),
          ...more,
        },
      ),
    ],
  },
  files: adoptedDeviceFiles({ id: ID, name: NAME, serial: SERIAL, keyHex: KEY_HEX }),
});
const triggerNamed = (name: string) => ({ triggers: [{ ...DOOR_TRIGGER.triggers[0]!, name }] });

// A reconnect waits for the loop's next tick (8 s), a scan (4 s) and the
// connect; page calls queue behind the page's long ones.
const POLL = { timeout: 60_000 };

let browser: Awaited<ReturnType<typeof launchChromium>>;
let host: TestHost | null = null;
let page: Page;
let asked: string[] = [];

beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  await page?.close();
  const ended = host;
  host = null;
  if (ended) expect(await ended.stop(), ended.stderr).toBe(0);
});

const commandsSince = (from: number) => host!.deviceRequests.slice(from).map((r: DeviceRequest) => r.command);
const stdoutSince = (from: number) => host!.stdout.slice(from);

const nameField = () => page.locator('.show-fields').getByLabel('Name', { exact: true });
const tabs = () => page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab');
const addedClips = () => lane(page, 'Output 2').locator('.timeline-clip').count();
const sendButton = () => page.getByRole('button', { name: 'Send to Device' });

/**
 * Starts a host of the case's own over the fleet (`more` files on the
 * controller, whose tabs are `tabs`), opens the controller's trigger1.json in
 * a page of `size` and renames its show; the page's yes-or-no questions are
 * answered with `answers`.
 */
async function openAndRename(
  answers: boolean[],
  {
    more = {},
    tabs: shown = ['Door', 'trigger2', 'Ambient Audio'],
    size = { width: 1400, height: 900 },
  }: { more?: Record<string, string>; tabs?: string[]; size?: { width: number; height: number } } = {},
): Promise<void> {
  let url: URL;
  ({ host, url } = await TestHost.start(hostOptions(more)));
  page = await browser.context.newPage();
  page.setDefaultTimeout(15_000);
  await page.setViewportSize(size);
  asked = answerDialogs(page, answers);
  await loadWithBleDevice(page, url, { id: ID, name: NAME });
  await page
    .getByRole('complementary', { name: 'Sidebar' })
    .getByRole('button', { name: new RegExp(NAME) })
    .first()
    .click();
  await expect.poll(() => tabs().allTextContents(), POLL).toEqual(shown);
  await expect.poll(() => lane(page, 'Output 1').locator('.timeline-clip').count(), POLL).toBe(1);
  await nameField().fill('Door at night');
  await nameField().press('Tab');
  await expect.poll(() => pill(page).textContent()).toBe('Unsaved changes');
}

/**
 * Takes the controller out of reach until the page's reconnect loop finds it
 * gone, does `meanwhile`, and brings it back; answers the host's output and
 * request counts from before.
 */
async function outOfRangeAndBack(meanwhile: () => Promise<void> = async () => {}) {
  const out = host!.stdout.length;
  const from = host!.deviceRequests.length;
  await host!.simulate('outOfRange', ID);
  await expect
    .poll(() => statusLine(page).textContent(), POLL)
    .toMatch(
      /^(Device disconnected — scanning for device…|Device found — connecting…|Reconnect attempt failed — retrying…)$/,
    );
  await meanwhile();
  await host!.simulate('inRange', ID);
  return { out, from };
}

/** Waits until the load that began after stdout offset `from` has read trigger1.json from the controller again. */
async function reloadedSince(from: number, requestsFrom: number): Promise<void> {
  await expect.poll(() => stdoutSince(from).includes(`[cache] ${ID}: forced refresh`), POLL).toBe(true);
  await expect.poll(() => commandsSince(requestsFrom).includes('GET_TRIGGER'), POLL).toBe(true);
  // The load is over when its progress has gone.
  await expect.poll(() => page.getByText(/Loading device files/).count(), POLL).toBe(0);
}

describe('edits to a Bluetooth controller’s file', () => {
  it('survive the link dropping and the reconnect’s full reload', async () => {
    await openAndRename([]);
    await doubleClickAt(lane(page, 'Output 2'), 5, 16);
    expect(await addedClips()).toBe(1);

    // Carried out of reach, and once it is back the page reconnects and reloads every file.
    const { out, from } = await outOfRangeAndBack();
    await expect.poll(() => stdoutSince(out).includes(`[cache] ${ID}: forced refresh`), POLL).toBe(true);
    await reloadedSince(out, from);
    // Every file came from the controller again (the stores were reloaded) …
    expect(commandsSince(from)).toEqual(expect.arrayContaining(['GET_MD5S', 'GET_SHOW', 'GET_CONTROLLER']));
    // … and the editor still holds what the user made of trigger1.json.
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    expect(await nameField().inputValue()).toBe('Door at night');
    expect(await addedClips()).toBe(1);
    expect(await tabs().first().getAttribute('aria-selected')).toBe('true');
    expect(asked).toEqual([]);
  }, 150_000);

  it('↺ Refresh asks first: Cancel reads nothing and keeps the edits, OK brings the controller’s copy', async () => {
    await openAndRename([false, true]);
    await doubleClickAt(lane(page, 'Output 2'), 5, 16);
    expect(await addedClips()).toBe(1);

    const question = 'confirm: Discard the changes to trigger1.json?';
    const from = host!.deviceRequests.length;
    await page.locator('.show-toolbar').getByRole('button', { name: '↺ Refresh' }).click();
    expect(asked).toEqual([question]);
    // A reload would have asked the controller for its checksums at once.
    await page.waitForTimeout(2_000);
    expect(commandsSince(from)).toEqual([]);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    expect(await nameField().inputValue()).toBe('Door at night');

    const out = host!.stdout.length;
    await page.locator('.show-toolbar').getByRole('button', { name: '↺ Refresh' }).click();
    expect(asked).toEqual([question, question]);
    await reloadedSince(out, from);
    await expect.poll(() => pill(page).textContent(), POLL).toBe('Saved');
    expect(await nameField().inputValue()).toBe('Door');
    expect(await addedClips()).toBe(0);
  }, 150_000);

  it('sent, edited and read back from the controller: nothing said to have changed there, and Send asks nothing', async () => {
    await openAndRename([]);
    await sendButton().click();
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe(`SAVE_FILE (trigger1.json) completed on ${ID}.`);
    await expect.poll(() => pill(page).textContent(), POLL).toBe('Saved');
    await nameField().fill('Door by day');
    await nameField().press('Tab');
    await expect.poll(() => pill(page).textContent()).toBe('Unsaved changes');

    // The controller holds what was sent; the reconnect's reload reads it back in the controller's own form.
    const { out, from } = await outOfRangeAndBack();
    await reloadedSince(out, from);
    expect(await statusLine(page).textContent()).not.toMatch(/changed on the device/);
    if (process.env.QORVI_SCREENSHOT) await page.screenshot({ path: process.env.QORVI_SCREENSHOT });
    expect(await nameField().inputValue()).toBe('Door by day');
    expect(await pill(page).textContent()).toBe('Unsaved changes');

    await sendButton().click();
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe(`SAVE_FILE (trigger1.json) completed on ${ID}.`);
    expect(asked).toEqual([]);
    await expect.poll(() => pill(page).textContent(), POLL).toBe('Saved');
  }, 150_000);

  it('typed back over a changed copy while the field has the focus: the field keeps what is typed until it is left', async () => {
    const NOTICE = "trigger1.json changed on the device; your edits are kept — ↺ Refresh takes the device's copy.";
    await openAndRename([]);
    const { out, from } = await outOfRangeAndBack(() =>
      host!.setFile(ID, 'spiffs:/trigger1.json', JSON.stringify(triggerNamed('Back door'))),
    );
    await reloadedSince(out, from);
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe(NOTICE);

    // Back to the name first loaded, and the user's pause (longer than the field waits before it writes its text in).
    await nameField().click();
    await nameField().press('End');
    for (let i = 0; i < ' at night'.length; i++) await nameField().press('Backspace');
    await page.waitForTimeout(2_000);
    expect(await nameField().inputValue()).toBe('Door');
    expect(await statusLine(page).textContent()).toBe(NOTICE);
    await nameField().pressSequentially(' by day');
    expect(await nameField().inputValue()).toBe('Door by day');
    await nameField().press('Tab');
    expect(await nameField().inputValue()).toBe('Door by day');
    expect(await pill(page).textContent()).toBe('Unsaved changes');

    // Typed back, and the next field left too: nothing is left of the edits, and the controller's copy comes in.
    await nameField().fill('Door');
    await nameField().press('Tab');
    // Two frames: the page has looked again once the focus settled in the next field.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await nameField().inputValue()).toBe('Door');
    await page.locator('.show-fields').getByLabel('Duration (s)').blur();
    await expect.poll(() => nameField().inputValue()).toBe('Back door');
    expect(await pill(page).textContent()).toBe('Saved');
    expect(await statusLine(page).textContent()).toBe(
      "Nothing is left of your edits to trigger1.json, so the device's copy is open.",
    );
    expect(asked).toEqual([]);
  }, 150_000);

  it('kept over a copy that changed on the controller meanwhile: said, and Send asks before it writes over it', async () => {
    const NOTICE = "trigger1.json changed on the device; your edits are kept — ↺ Refresh takes the device's copy.";
    // Two more files, read after trigger1.json: their progress texts come after the word.
    await openAndRename([false, true], {
      more: {
        'spiffs:/trigger2.json': JSON.stringify(triggerNamed('Gate')),
        'spiffs:/trigger3.json': JSON.stringify(triggerNamed('Yard')),
      },
      tabs: ['Door', 'Gate', 'Yard', 'Ambient Audio'],
      size: { width: 1280, height: 800 },
    });
    // While the controller is out of reach, its trigger1.json changes there.
    const { out, from } = await outOfRangeAndBack(() =>
      host!.setFile(ID, 'spiffs:/trigger1.json', JSON.stringify(triggerNamed('Back door'))),
    );
    await reloadedSince(out, from);

    await expect.poll(() => statusLine(page).textContent(), POLL).toBe(NOTICE);
    if (process.env.QORVI_SCREENSHOT) await page.screenshot({ path: process.env.QORVI_SCREENSHOT });
    // The tab names the controller's copy; the editor holds the user's, unsaved against that copy.
    expect(await tabs().first().textContent()).toBe('Back door');
    expect(await nameField().inputValue()).toBe('Door at night');
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    expect(asked).toEqual([]);

    // Cancel, the default: nothing is sent (an upload would have said so at once).
    const question = 'confirm: trigger1.json changed on the device since it was loaded. Send yours over it?';
    await sendButton().click();
    await expect.poll(() => asked).toEqual([question]);
    expect(await statusLine(page).textContent()).toBe(NOTICE);
    expect(await pill(page).textContent()).toBe('Unsaved changes');

    // OK: the user's document goes over the controller's copy, and is what the pill compares with.
    await sendButton().click();
    await expect.poll(() => statusLine(page).textContent(), POLL).toBe(`SAVE_FILE (trigger1.json) completed on ${ID}.`);
    expect(asked).toEqual([question, question]);
    await expect.poll(() => pill(page).textContent(), POLL).toBe('Saved');
    const stored = JSON.parse(await deviceReply(page, ID, 'READ_FILE:{"path":"/trigger1.json"}')) as {
      content: string;
    };
    expect((JSON.parse(stored.content) as typeof DOOR_TRIGGER).triggers[0]!.name).toBe('Door at night');
  }, 150_000);
});
