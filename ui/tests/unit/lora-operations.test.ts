// The LoRa Mesh tab's logic against a scripted device and a fake clock: the
// route check, the texts and status lines of the operations with their
// snapshot re-reads, the link test, and the reply watchers.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { BleDeviceSnapshot } from '../../src/bridge/types';
import { createBleStore } from '../../src/stores/ble-store';
import { createDeviceDataStore } from '../../src/stores/device-data-store';
import type { TabEnv } from '../../src/screens/tab-env';
import { fileLoraReplies, LORA_ROUTE_REFUSAL, loraOperations } from '../../src/screens/mesh/lora-operations';
import { INITIAL_LORA_FORM } from '../../src/screens/mesh/mesh-rules';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const ID = 'AA:BB:CC:00:00:43';

/** A device that answers each text with `replies[name]` (an Error throws), on the route given. */
function rig(opts: { ble?: boolean; replies?: Record<string, string | Error> } = {}) {
  const ble = createBleStore(null);
  const data = createDeviceDataStore(null, () => 'UTC');
  const sent: string[] = [];
  const readsAt: number[] = [];
  const messages: string[] = [];
  let remote = -1;
  ble.subscribe((s, prev) => {
    if (s.scanMessage !== prev.scanMessage) messages.push(s.scanMessage);
  });
  let entry: BleDeviceSnapshot = deviceEntry(ID, READY);
  const env: TabEnv = {
    async send(_id, text) {
      sent.push(text);
      const name = text.split(':')[0] ?? '';
      const reply = opts.replies?.[name] ?? '';
      if (reply instanceof Error) throw reply;
      entry = { ...entry, lastResponseCommand: name, lastResponsePayload: reply };
      return scanSnapshot([entry]);
    },
    async refreshSnapshot() {
      readsAt.push(Date.now());
      return scanSnapshot([entry]);
    },
    ble,
    data,
    clock: { now: () => Date.now(), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) },
    log: () => {},
  };
  const ops = loraOperations(env, {
    isBleRoute: () => opts.ble ?? true,
    setRemoteNode: (n) => (remote = n),
  });
  return { ops, data, sent, readsAt, messages, remote: () => remote };
}

async function run<T>(op: Promise<T>): Promise<T> {
  let done = false;
  void op.then(
    () => (done = true),
    () => (done = true),
  );
  while (!done) await vi.advanceTimersByTimeAsync(100);
  return op;
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe('the LoRa operations', () => {
  it('refuses every operation off Bluetooth before sending, while Test Link still pings', async () => {
    const r = rig({ ble: false, replies: { LORA_PING: '{"ok":true,"node_id":2,"rssi":-71,"snr":9.5}' } });
    await run(r.ops.handleGetLora(ID));
    await run(r.ops.handleSetLora(ID, INITIAL_LORA_FORM));
    await run(r.ops.handleGetLoraStatus(ID));
    await run(r.ops.handleLoraGetRemote(ID, 'LORA_GET_IP', 2));
    await run(r.ops.handleLoraOutput(ID, 'LORA_OUTPUT_ON', 0, 'output1'));
    expect(r.sent).toEqual([]);
    expect(r.messages).toEqual([LORA_ROUTE_REFUSAL]);
    expect(await run(r.ops.testLink(ID))).toBe('✓ Linked to node 2 · RSSI -71 dBm · SNR 9.5');
    expect(r.sent).toEqual(['LORA_PING']);
  });

  it.each([
    {
      name: 'a read of the configuration',
      op: (r: ReturnType<typeof rig>) => r.ops.handleGetLora(ID),
      text: 'GET_LORA',
      line: `Reading LoRa config on ${ID}…`,
      reads: [400, 900],
    },
    {
      name: 'a write of the form',
      op: (r: ReturnType<typeof rig>) =>
        r.ops.handleSetLora(ID, { ...INITIAL_LORA_FORM, enabled: true, role: 'master', nodeId: 4, networkKey: 7 }),
      text: 'SET_LORA:{"enabled":true,"role":"master","node_id":4,"sync_word":66,"network_key":7}',
      line: `LoRa config saved on ${ID}.`,
      reads: [400],
    },
    {
      name: 'a remote request',
      op: (r: ReturnType<typeof rig>) => r.ops.handleLoraGetRemote(ID, 'LORA_GET_CONTROLLER', 5),
      text: 'LORA_GET_CONTROLLER:5',
      line: 'Sending LORA_GET_CONTROLLER to node 5…',
      reads: [400, 900, 2000, 4000, 6500, 9500],
    },
    {
      name: 'an output for every node',
      op: (r: ReturnType<typeof rig>) => r.ops.handleLoraOutput(ID, 'LORA_OUTPUT_ON', 0, 'output1'),
      text: 'LORA_OUTPUT_ON:0:output1',
      line: 'Sending LORA_OUTPUT_ON to all nodes output output1…',
      reads: [400],
    },
  ])('sends $name and reads the snapshot again on its times', async ({ op, text, line, reads }) => {
    const r = rig();
    await run(op(r));
    expect(r.sent).toEqual([text]);
    expect(r.messages.at(-1)).toBe(line);
    expect(r.readsAt).toEqual(reads);
  });

  it('remembers the node a remote request asked', async () => {
    const r = rig();
    await run(r.ops.handleLoraGetRemote(ID, 'LORA_GET_SYSTEM', 9));
    expect(r.remote()).toBe(9);
  });

  it('marks a failed configuration read as none and tells a failed write', async () => {
    const r = rig({ replies: { GET_LORA: new Error('Device busy'), SET_LORA: new Error('timed out') } });
    await run(r.ops.handleGetLora(ID));
    expect(r.data.getState().loraConfigByDevice[ID]).toBeNull();
    await run(r.ops.handleSetLora(ID, INITIAL_LORA_FORM));
    expect(r.messages.at(-1)).toBe(
      'SET_LORA failed: timed out (firmware may not support writing LoRa config over BLE yet)',
    );
    // Each failure reads the snapshot once, with no timed re-reads.
    expect(r.readsAt).toHaveLength(2);
  });

  it.each([
    ['{"ok":false,"error":"no ack"}', '✗ No response (no ack)'],
    ['{"ok":false}', '✗ No response'],
    ['{"ok":true,"rssi":"-71"}', '✓ Linked to node ? · RSSI ? dBm · SNR ?'],
    ['pong', '✗ No response'],
    [new Error('Not connected'), '✗ Not connected'],
  ])('reads the link test %s as %s', async (reply, text) => {
    expect(await run(rig({ replies: { LORA_PING: reply } }).ops.testLink(ID))).toBe(text);
  });
});

describe('the LoRa reply watchers', () => {
  const reply = (id: string, command: string, payload: string) =>
    deviceEntry(id, { lastResponseCommand: command, lastResponsePayload: payload });

  it('files the configuration with its defaults and the status with its peers', () => {
    const { data } = rig();
    fileLoraReplies(
      scanSnapshot([
        reply('d1', 'GET_LORA', '{}'),
        reply('d2', 'GET_LORA_STATUS', '{"init_ok":true,"peers":{"id":2}}'),
        reply('d3', 'GET_LORA', 'not json'),
        reply('d4', 'GET_LORA_STATUS', '[1,2]'),
      ]),
      data,
      0,
    );
    const s = data.getState();
    expect(s.loraConfigByDevice).toEqual({
      d1: {
        enabled: false,
        role: 'slave',
        node_id: 1,
        frequency: 433_000_000,
        tx_power: 17,
        spreading_factor: 9,
        bandwidth: 125_000,
        coding_rate: 5,
        sync_word: 66,
        network_key: 0,
      },
    });
    expect(s.loraStatusByDevice).toEqual({
      d2: { enabled: false, role: 'slave', node_id: 0, init_ok: true, peers: [] },
    });
  });

  it('merges the remote replies under the node that was asked', () => {
    const { data } = rig();
    const file = (command: string, payload: string, node: number) =>
      fileLoraReplies(scanSnapshot([reply('d1', command, payload)]), data, node);
    file('LORA_GET_IP', '{"ip":"10.0.0.7"}', 2);
    file('LORA_GET_SYSTEM', '{"model":"Vask"}', 2);
    file('LORA_GET_CONTROLLER', 'garbled', 2);
    file('LORA_GET_IP', '{"ip":""}', 3);
    file('LORA_GET_SYSTEM', '  ', 3);
    expect(data.getState().loraSlaveInfoByDevice).toEqual({
      d1: {
        '2': { ip: '10.0.0.7', systemRaw: '{"model":"Vask"}', system: { model: 'Vask' }, controllerRaw: 'garbled' },
      },
    });
  });
});
