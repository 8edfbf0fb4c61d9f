// Devices on the WiFi route in Chromium against qorvi-testhost and simulated
// LAN controllers (qorvi-sim-lan): the health check that finds, probes and
// lists them, its back-off on a lane that closes early, a device that goes
// away, and the network scan that moves devices to WiFi.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';

import { addProbe, launchChromium, openWithStorage, TestHost, type ProbeWindow } from './harness';
import { SimLan } from './sim-lan';

// 32-byte keys in Base64, one per controller.
const KEY_A = Buffer.alloc(32, 0xa1).toString('base64');
const KEY_B = Buffer.alloc(32, 0xb2).toString('base64');
const KEY_C = Buffer.alloc(32, 0xc3).toString('base64');

const A = { deviceId: 'AA:BB:CC:00:00:21', name: 'Lan One', serial: 'QV4-LAN-0001', key: KEY_A };
const B = { deviceId: 'AA:BB:CC:00:00:22', name: 'Lan Two', serial: 'QV4-LAN-0002', key: KEY_B };
const C = { deviceId: 'AA:BB:CC:00:00:23', name: 'Lan Three', serial: 'QV4-LAN-0003', key: KEY_C };
type Device = typeof A;

let sim: SimLan;
let host: TestHost;
let pageUrl: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let context: BrowserContext;

beforeAll(async () => {
  sim = await SimLan.start([
    { serial: A.serial, key: KEY_A, wifiRssi: -48 },
    { serial: B.serial, key: KEY_B, closeFirst: 1 },
    { serial: C.serial, key: KEY_C },
  ]);
  ({ host, url: pageUrl } = await TestHost.start({ args: ['--mdns-target', sim.mdns] }));
  browser = await launchChromium();
  context = browser.context;
});

afterAll(async () => {
  await browser?.close();
  await sim?.stop();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

/** What the page stores for managed devices pinned to WiFi with a known endpoint and key. */
function seeded(devices: Device[], lanOf: (d: Device) => SimLan = () => sim): Record<string, string> {
  const by = <T>(f: (d: Device) => T) => Object.fromEntries(devices.map((d) => [d.deviceId, f(d)]));
  return {
    qorvi_managed_devices: JSON.stringify(devices.map(({ deviceId, name }) => ({ deviceId, name }))),
    qorvi_connection_routes: JSON.stringify(by(() => 'wifi')),
    qorvi_lan_endpoints: JSON.stringify(
      by((d) => ({ ip: '127.0.0.1', tcpPort: lanOf(d).port(d.serial), udpPort: 5885, serial: d.serial })),
    ),
    // Stored in the clear as by an earlier version: read, then sealed.
    qorvi_lan_keys: JSON.stringify(by((d) => d.key)),
  };
}

const openWith = (stored: Record<string, string>, on: BrowserContext = context) => openWithStorage(on, pageUrl, stored);

const row = (page: Page, group: 'Online' | 'Offline', d: Device, state: string) =>
  page.getByRole('list', { name: `${group} devices` }).getByRole('button', { name: `${d.name}, ${state}` });

describe('a managed device pinned to WiFi', () => {
  it('is probed over its sealed lane and listed online with the WiFi signal', async () => {
    const { page, errors, console } = await openWith(seeded([A]));
    const online = row(page, 'Online', A, 'connected');
    await online.waitFor();
    expect(await online.locator('.signal-transport').textContent()).toBe('WiFi');
    expect(await online.locator('.signal-badge').getAttribute('aria-label')).toContain('-48');
    // The lane opened both requests with the device's key, so they were sealed with it.
    expect(sim.requests(A.serial).map((r) => [r.command, r.closed])).toEqual([
      ['request_telemetry', false],
      ['get_diagnostics', false],
    ]);
    expect(console).toContain(`[lan-probe] ${A.deviceId} attempt 1 → 127.0.0.1:${sim.port(A.serial)}`);
    expect(console.join('\n')).not.toContain(KEY_A);
    expect(host.stdout + host.stderr).not.toContain(KEY_A);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('backs off when its first connection closes early, and still connects', async () => {
    const { page, errors, console } = await openWith(seeded([B]));
    await row(page, 'Online', B, 'connected').waitFor();
    expect(sim.requests(B.serial).map((r) => [r.connection, r.command, r.closed])).toEqual([
      [1, 'request_telemetry', true],
      [2, 'request_telemetry', false],
      [3, 'get_diagnostics', false],
    ]);
    const busy = console.filter((l) => l.startsWith(`[lan-probe] ${B.deviceId} lane busy (`));
    expect(busy).toHaveLength(1);
    expect(busy[0]).toMatch(/early eof.*\) — backing off 1500 ms$/);
    expect(console.some((l) => l.includes('rediscover'))).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the network scan', () => {
  it('moves an unpinned device to WiFi without pinning it and leaves a pinned one on its route', async () => {
    const { page } = await openWith({
      qorvi_managed_devices: JSON.stringify([A, C].map(({ deviceId, name }) => ({ deviceId, name }))),
      qorvi_connection_routes: JSON.stringify({ [C.deviceId]: 'ble' }),
      qorvi_lan_keys: JSON.stringify({ [A.deviceId]: KEY_A, [C.deviceId]: KEY_C }),
    });
    await addProbe(page);
    const result = await page.evaluate(
      async ([a, c]) => {
        const w = window as unknown as ProbeWindow;
        await w.qorviStores.primeProtectedRecords();
        w.qorviStores.useDeviceDataStore.getState().setSystemByDevice({
          [a.deviceId]: { serial: a.serial },
          [c.deviceId]: { serial: c.serial },
        });
        const scan = await w.qorviRoutes.routes.scanNetworkAndPromote([a.deviceId, c.deviceId], { force: true });
        const s = w.qorviStores.useRouteStore.getState();
        return {
          scan,
          routes: s.routeByDevice,
          pins: s.pinnedByDevice,
          stored: localStorage.getItem('qorvi_connection_routes'),
        };
      },
      [A, C] as const,
    );
    expect(result.scan).toEqual({ onNetwork: 3, promoted: [A.deviceId], failed: [], busy: false, browseError: null });
    expect(result.routes).toMatchObject({ [A.deviceId]: 'wifi', [C.deviceId]: 'ble' });
    expect(result.pins).toEqual({ [C.deviceId]: 'ble' });
    expect(JSON.parse(result.stored as string)).toEqual({ [C.deviceId]: 'ble' });
    await page.close();
  });
});

describe('a device that goes away', () => {
  it('moves to Offline at the next health check', async () => {
    // A controller of its own, so that stopping it leaves the others running;
    // a context of its own, whose clock the test moves.
    const lone = await SimLan.start([{ serial: C.serial, key: KEY_C }]);
    const own = await launchChromium();
    try {
      await own.context.clock.install();
      const { page, errors } = await openWith(
        seeded([C], () => lone),
        own.context,
      );
      await row(page, 'Online', C, 'connected').waitFor();
      await lone.stop();
      await page.clock.fastForward(30_000);
      await row(page, 'Offline', C, 'disconnected').waitFor();
      expect(errors).toEqual([]);
    } finally {
      await own.close();
      await lone.stop();
    }
  });
});
