// A device pinned to WiFi in Chromium against qorvi-testhost and a simulated
// LAN controller holding its files: opening it loads them over the network,
// and the missing second trigger file is created blank on the controller.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { launchChromium, openWithStorage, TestHost } from './harness';
import { SimLan } from './sim-lan';

const KEY = Buffer.alloc(32, 0xd4).toString('base64');
const D = { deviceId: 'AA:BB:CC:00:00:41', name: 'Lan Load', serial: 'QV4-LAN-0041' };
const CONTROLLER = { peripherals: { outputs: [{ id: 1, type: 'relay' }, { id: 2, type: 'relay' }], intputs: [{}, {}] } };
const TRIGGER1 = {
  triggers: [
    {
      name: 'Door',
      outputs: [{ outputId: 'output-1', name: 'Output 1', enabled: true, activationSequences: [{ id: 'a', start: 0, duration: 1 }] }],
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
        'trigger1.json': JSON.stringify(TRIGGER1),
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
    await expect.poll(() => console.some((l) => l.startsWith('[lan-bootstrap] summary')), { timeout: 20_000 }).toBe(true);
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
    await expect.poll(() => page.locator('.timeline-track[aria-label="Output 1 track"] .timeline-clip').count()).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });
});
