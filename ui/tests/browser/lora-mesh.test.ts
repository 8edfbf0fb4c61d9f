// The LoRa Mesh and Qorvi Mesh tabs of the test build in Chromium against
// qorvi-testhost's simulated v1 controller, whose LoRa and mesh answers are
// scripted: the radio configuration read, written and its link tested; the
// mesh master's slaves queried (one silent), and Manual Testing's Mesh tab
// switching an answering slave's output through the master.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { loadWithBleDevice, launchChromium, TestHost, type DeviceRequest } from './harness';
import { DOOR_TRIGGER, enrolledV1Controller } from './fleet';

const ID = 'AA:BB:CC:00:00:71';
const NAME = 'Vask Mast';
const SERIAL = 'V71';
const KEY_HEX = '7c'.repeat(32);

const SLAVE3 = JSON.stringify({
  peripherals: {
    outputs: [
      { id: 'output1', type: 'relay' },
      { id: 'output2', type: 'relay' },
      { id: 'm1', type: 'motor' },
    ],
  },
});

const FLEET = {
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
      {
        replies: {
          GET_LORA: {
            payload: JSON.stringify({ enabled: true, role: 'master', node_id: 1, sync_word: 18, network_key: 4242 }),
          },
          GET_LORA_STATUS: {
            payload: JSON.stringify({
              enabled: true,
              role: 'master',
              node_id: 1,
              init_ok: true,
              peers: [{ id: 2, rssi: -71, snr: 9.5, last_seen_s: 4 }],
            }),
          },
          LORA_PING: { payload: JSON.stringify({ ok: true, node_id: 2, rssi: -71, snr: 9.5 }) },
          GET_MESH_CONFIG: { payload: JSON.stringify({ enabled: true, mode: 'master', id: 1 }) },
          // Slave 3 answers; slave 7 stays silent, so the master answers nothing.
          MESH_QUERY_SLAVE: [{ payload: SLAVE3 }, {}],
        },
      },
    ),
  ],
};

const POLL = { timeout: 30_000 };

let host: TestHost;
let url: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let page: Page;
const errors: string[] = [];

beforeAll(async () => {
  ({ host, url } = await TestHost.start({
    sim: FLEET,
    testBuild: true,
    files: {
      'managed-ble-devices.json': JSON.stringify({ managedDeviceIds: [ID], managedDeviceNames: { [ID]: NAME } }),
      'ble-enrollment-keys.json': JSON.stringify({ [SERIAL]: KEY_HEX }),
    },
  }));
  browser = await launchChromium();
  page = await browser.context.newPage();
  page.setDefaultTimeout(15_000);
  await page.setViewportSize({ width: 1280, height: 800 });
  page.on('pageerror', (e) => errors.push(e.message));
  await loadWithBleDevice(page, url, { id: ID, name: NAME });
}, 90_000);

afterAll(async () => {
  await browser?.close();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

function requests(command: string): DeviceRequest[] {
  return host.deviceRequests.filter((r) => r.command === command);
}
const tab = (name: string) =>
  page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name, exact: true });
const statusLine = () => page.getByRole('status', { name: 'Status line' });

describe('the LoRa Mesh tab', () => {
  it('reads the configuration into the form, writes it back and tests the link', async () => {
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: new RegExp(NAME) })
      .first()
      .click();
    // The device's files are read first; the workspace's tabs come with them.
    await page.getByRole('tablist', { name: 'Trigger tabs' }).waitFor({ timeout: 45_000 });
    await tab('LoRa Mesh').click();
    const screen = page.getByRole('region', { name: 'LoRa Mesh' });
    const config = screen.getByRole('region', { name: 'Configuration' });
    // The first read seeds the form; the radio's figures take their defaults.
    await expect.poll(() => config.getByLabel('Sync Word').inputValue(), POLL).toBe('18');
    expect(await config.getByLabel('Role').inputValue()).toBe('master');
    expect(await config.getByLabel('Network Key').inputValue()).toBe('4242');
    await config.getByText('433 MHz').waitFor();
    await config.getByText('SF9').waitFor();
    expect(requests('GET_LORA')).toHaveLength(1);

    await config.getByRole('button', { name: 'Read Config' }).click();
    await expect.poll(() => requests('GET_LORA').length, POLL).toBe(2);

    await config.getByLabel('Node ID').fill('300');
    expect(await config.getByLabel('Node ID').inputValue()).toBe('254');
    await config.getByLabel('Node ID').fill('3');
    await config.getByRole('button', { name: 'Save Config' }).click();
    await expect.poll(() => requests('SET_LORA').length, POLL).toBe(1);
    expect(requests('SET_LORA')[0]?.body).toBe(
      '{"enabled":true,"role":"master","node_id":3,"sync_word":18,"network_key":4242}',
    );
    await expect.poll(() => statusLine().textContent(), POLL).toContain(`LoRa config saved on ${ID}.`);

    const radio = screen.getByRole('region', { name: 'Radio Status' });
    await radio.getByRole('button', { name: 'Refresh Status' }).click();
    await radio.getByRole('table', { name: 'Peers' }).getByText('-71 dBm').waitFor();
    await radio.getByRole('button', { name: 'Test Link' }).click();
    await expect
      .poll(() => radio.getByRole('status', { name: 'Link test' }).textContent(), POLL)
      .toBe('✓ Linked to node 2 · RSSI -71 dBm · SNR 9.5');
    expect(requests('LORA_PING')).toHaveLength(1);
    expect(errors).toEqual([]);
  }, 90_000);
});

describe('the Qorvi Mesh tab and the Mesh Slave Controls', () => {
  it('queries slaves 3 and 7 and switches an output of the one that answered', async () => {
    // Before any slave answered, Manual Testing offers no Mesh tab.
    await tab('Manual Testing').click();
    await page
      .getByRole('tablist', { name: 'Manual Testing tabs' })
      .getByRole('tab', { name: 'Output Controls' })
      .waitFor();
    expect(await page.getByRole('tab', { name: 'Mesh', exact: true }).count()).toBe(0);

    await tab('Qorvi Mesh').click();
    const screen = page.getByRole('region', { name: 'Qorvi Mesh' });
    const slaves = screen.getByRole('region', { name: 'Slaves' });
    await slaves.waitFor(POLL);
    expect(requests('GET_MESH_CONFIG')).toHaveLength(1);
    await slaves.getByRole('button', { name: '+ Add Slave' }).click();
    const first = slaves.getByRole('listitem').nth(0).getByLabel('Slave ID');
    await first.fill('3');
    await first.blur();
    await slaves.getByRole('button', { name: '+ Add Slave' }).click();
    const second = slaves.getByRole('listitem').nth(1).getByLabel('Slave ID');
    expect(await second.inputValue()).toBe('4');
    await second.fill('7');
    await second.blur();

    await slaves.getByRole('button', { name: 'Query All' }).click();
    await slaves.getByRole('listitem', { name: 'Slave 7' }).getByText('○ Timeout').waitFor(POLL);
    await slaves.getByRole('listitem', { name: 'Slave 3' }).getByText('● Online').waitFor();
    expect(requests('MESH_QUERY_SLAVE').map((r) => r.body)).toEqual(['{"slave_id":3}', '{"slave_id":7}']);
    await screen.getByRole('region', { name: 'Slave Resources' }).getByText('output1, output2').waitFor();

    await tab('Manual Testing').click();
    await page.getByRole('tab', { name: 'Mesh', exact: true }).click();
    const controls = page.getByRole('region', { name: 'Mesh Slave Controls' });
    await controls.getByText('Slave 3', { exact: true }).waitFor();
    expect(await controls.getByText('Slave 7').count()).toBe(0);
    await controls.getByRole('button', { name: 'output1 On' }).click();
    await expect.poll(() => requests('MESH_SEND_CMD').length, POLL).toBe(1);
    expect(requests('MESH_SEND_CMD')[0]?.body).toBe('{"slave_id":3,"cmd":"OUTPUT_ON","args":{"output":"output1"}}');
    expect(errors).toEqual([]);
  }, 90_000);
});
