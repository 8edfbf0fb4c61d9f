// A device pinned to WiFi in Chromium against qorvi-testhost and a simulated
// LAN controller holding its files: opening it loads them over the network,
// and the missing second trigger file is created blank on the controller; a
// trigger file too long for one lane reply is named as unread, never seeded.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { answerDialogs, launchChromium, openWithStorage, TestHost } from './harness';
import { DOOR_TRIGGER } from './fleet';
import { SimLan } from './sim-lan';

const KEY = Buffer.alloc(32, 0xd4).toString('base64');
const D = { deviceId: 'AA:BB:CC:00:00:41', name: 'Lan Load', serial: 'QV4-LAN-0041' };
const CONTROLLER = {
  peripherals: {
    outputs: [
      { id: 1, type: 'relay' },
      { id: 2, type: 'relay' },
    ],
    intputs: [{}, {}],
  },
};

const BIG = { deviceId: 'AA:BB:CC:00:00:42', name: 'Lan Big', serial: 'QV4-LAN-0042' };
// 2,000 events over eight outputs: about 91 KB, more than one lane reply carries.
const BIG_TRIGGER1 = {
  triggers: [
    {
      name: 'Finale',
      outputs: Array.from({ length: 8 }, (_, o) => ({
        outputId: `output-${o + 1}`,
        name: `Output ${o + 1}`,
        enabled: true,
        activationSequences: Array.from({ length: 250 }, (_, i) => ({
          id: `seq-${o}-${i}`,
          start: i * 0.25,
          duration: 0.125,
        })),
      })),
    },
  ],
};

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
        'trigger1.json': JSON.stringify(DOOR_TRIGGER),
      },
    },
    {
      serial: BIG.serial,
      key: KEY,
      files: {
        'show.json': JSON.stringify({ shows: [] }),
        'controller.json': JSON.stringify(CONTROLLER),
        'trigger1.json': JSON.stringify(BIG_TRIGGER1),
        'trigger2.json': JSON.stringify(DOOR_TRIGGER),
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

const openDevice = async (d: { deviceId: string; name: string; serial: string }) => {
  const opened = await openWithStorage(browser.context, pageUrl, {
    qorvi_managed_devices: JSON.stringify([{ deviceId: d.deviceId, name: d.name }]),
    qorvi_connection_routes: JSON.stringify({ [d.deviceId]: 'wifi' }),
    qorvi_lan_endpoints: JSON.stringify({
      [d.deviceId]: { ip: '127.0.0.1', tcpPort: sim.port(d.serial), udpPort: 5885, serial: d.serial },
    }),
    qorvi_lan_keys: JSON.stringify({ [d.deviceId]: KEY }),
  });
  opened.page.setDefaultTimeout(15_000);
  await opened.page
    .getByRole('complementary', { name: 'Sidebar' })
    .getByRole('button', { name: new RegExp(d.name) })
    .first()
    .click();
  return opened;
};

describe('opening a device reached over WiFi', () => {
  it('reads its files over the network and creates the missing trigger file blank on the controller', async () => {
    const { page, errors, console } = await openWithStorage(browser.context, pageUrl, {
      qorvi_managed_devices: JSON.stringify([{ deviceId: D.deviceId, name: D.name }]),
      qorvi_connection_routes: JSON.stringify({ [D.deviceId]: 'wifi' }),
      qorvi_lan_endpoints: JSON.stringify({
        [D.deviceId]: { ip: '127.0.0.1', tcpPort: sim.port(D.serial), udpPort: 5885, serial: D.serial },
      }),
      qorvi_lan_keys: JSON.stringify({ [D.deviceId]: KEY }),
    });
    page.setDefaultTimeout(15_000);
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(D.name) })
      .first()
      .click();
    await expect
      .poll(() => console.some((l) => l.startsWith('[lan-bootstrap] summary')), { timeout: 20_000 })
      .toBe(true);
    expect(console).toContain('[lan-bootstrap] created blank trigger2.json on device');
    const commands = sim.requests(D.serial).map((r) => [r.command, (r.args as { file?: string }).file ?? null]);
    expect(commands.filter(([c]) => c === 'read_file' || c === 'list_files' || c === 'write_file')).toEqual([
      ['read_file', 'system.json'],
      ['read_file', 'controller.json'],
      ['read_file', 'show.json'],
      ['list_files', null],
      ['read_file', 'trigger1.json'],
      ['read_file', 'trigger2.json'],
      ['write_file', 'trigger2.json'],
    ]);
    const write = sim.requests(D.serial).find((r) => r.command === 'write_file');
    expect((write?.args as { content?: string }).content).toBe('{"triggers":[]}');
    // The two trigger files on their tabs, the controller's two outputs as lanes.
    const tabs = page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab');
    await expect.poll(() => tabs.allTextContents()).toEqual(['Door', 'trigger2', 'Ambient Audio']);
    expect(await page.locator('.timeline-track[aria-label$="track"]').count()).toBeGreaterThanOrEqual(2);
    await page.locator('.timeline-track[aria-label="Output 2 track"]').waitFor();
    // The clip of the controller's trigger1.json on its lane.
    await expect
      .poll(() => page.locator('.timeline-track[aria-label="Output 1 track"] .timeline-clip').count())
      .toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("names a trigger file it could not read, opens it as its own blank, and replaces the device's file only when told to", async () => {
    expect(JSON.stringify(BIG_TRIGGER1).length).toBeGreaterThan(90_000);
    const { page, errors, console } = await openDevice(BIG);
    await expect
      .poll(() => console.some((l) => l.startsWith('[lan-bootstrap] summary')), { timeout: 20_000 })
      .toBe(true);
    const status = page.getByRole('status', { name: 'Status line' });
    await expect
      .poll(() => status.textContent())
      .toMatch(
        /^Could not read trigger1\.json over WiFi: .*reply of \d+ B does not fit a lane message \(65535 B at most\)/,
      );
    const tabs = page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab');
    await expect.poll(() => tabs.allTextContents()).toEqual(['Trigger 1 (not loaded)', 'Door', 'Ambient Audio']);
    // The load opened the file it read, on that file's own tab.
    const name = page.locator('.show-fields').getByLabel('Name', { exact: true });
    const selected = page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab', { selected: true });
    await expect.poll(() => selected.textContent()).toBe('Door');
    expect(await name.inputValue()).toBe('Door');
    // The unread file's tab shows nothing of another file: a blank named after it.
    await tabs.first().click();
    await expect.poll(() => name.inputValue()).toBe('trigger1');
    expect(await selected.textContent()).toBe('Trigger 1 (not loaded)');
    expect(await page.locator('.timeline-clip').count()).toBe(0);
    const pill = page.getByRole('status', { name: 'Save state' });
    await expect.poll(() => pill.textContent()).toBe('Not loaded');
    if (process.env.QORVI_SCREENSHOT) await page.screenshot({ path: process.env.QORVI_SCREENSHOT });
    // Send asks before it replaces a file it never read; declined, nothing is written.
    const asked = answerDialogs(page, [false, true]);
    await page.getByRole('button', { name: 'Send to Device' }).click();
    await expect.poll(() => status.textContent()).toBe('Not sent: trigger1.json was never read from the device.');
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatch(
      /^confirm: trigger1\.json could not be read from the device \(.+\), so what it holds now is unknown\. Send this document and replace it\?$/,
    );
    expect(sim.requests(BIG.serial).filter((r) => r.command === 'write_file')).toEqual([]);
    expect(await pill.textContent()).toBe('Not loaded');

    // Accepted, the controller's trigger1.json receives that blank, under its own name.
    await page.getByRole('button', { name: 'Send to Device' }).click();
    await expect.poll(() => status.textContent()).toBe('Saved trigger1.json over WiFi.');
    const writes = sim.requests(BIG.serial).filter((r) => r.command === 'write_file');
    expect(writes.map((r) => (r.args as { file?: string }).file)).toEqual(['trigger1.json']);
    const sent = JSON.parse((writes[0]?.args as { content: string }).content) as {
      triggers: Array<{ name: string; outputs: Array<{ outputId: string; activationSequences: unknown[] }> }>;
    };
    expect(sent.triggers.map((t) => t.name)).toEqual(['trigger1']);
    expect(sent.triggers[0]?.outputs.map((o) => [o.outputId, o.activationSequences])).toEqual([
      ['output-1', []],
      ['output-2', []],
    ]);
    await expect.poll(() => pill.textContent()).toBe('Saved');
    expect(await tabs.allTextContents()).toEqual(['trigger1', 'Door', 'Ambient Audio']);
    expect(errors).toEqual([]);
    await page.close();
  });
});
