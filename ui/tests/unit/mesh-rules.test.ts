import { describe, expect, it } from 'vitest';

import {
  clampNetworkKey,
  clampNodeId,
  clampSyncWord,
  INITIAL_LORA_FORM,
  loraFigures,
  loraFormReducer,
  loraOutputLine,
  loraPingText,
  meshId,
  meshSaveId,
  meshQueryText,
  meshSendText,
  nextSlaveId,
  readLoraConfig,
  readLoraStatus,
  setLoraText,
  setMeshConfigText,
  slaveRowId,
} from '../../src/screens/mesh/mesh-rules';

describe('LoRa readers', () => {
  it('fills an empty GET_LORA reply with the radio defaults', () => {
    const c = readLoraConfig({});
    expect(c).toMatchObject({ enabled: false, role: 'slave', node_id: 1, sync_word: 66, network_key: 0 });
    expect(loraFigures(c)).toEqual({
      frequency: '433 MHz',
      txPower: '17 dBm',
      spreadingFactor: 'SF9',
      bandwidth: '125 kHz',
      codingRate: '4/5',
    });
  });

  it('keeps a field only when it has its type', () => {
    const c = readLoraConfig({ enabled: 'true', role: 'MASTER', node_id: '5', frequency: 868_000_000, sync_word: 18 });
    expect(c).toMatchObject({ enabled: false, role: 'slave', node_id: 1, frequency: 868_000_000, sync_word: 18 });
    expect(readLoraConfig({ enabled: true, role: 'master' })).toMatchObject({ enabled: true, role: 'master' });
  });

  it.each([
    [{ peers: 'none' }, []],
    [
      { peers: [null, 3, { id: 2, rssi: -71, snr: 9.5 }, {}] },
      [
        { id: 2, rssi: -71, snr: 9.5, last_seen_s: 0 },
        { id: 0, rssi: 0, snr: 0, last_seen_s: 0 },
      ],
    ],
  ])('reads the radio status peers of %j', (reply, peers) => {
    expect(readLoraStatus(reply as never)).toEqual({
      enabled: false,
      role: 'slave',
      node_id: 0,
      init_ok: false,
      peers,
    });
  });
});

describe('the LoRa form', () => {
  it('sets one field an action and seeds five from a configuration', () => {
    let form = loraFormReducer(INITIAL_LORA_FORM, { type: 'setOutputId', value: 'output3' });
    form = loraFormReducer(form, { type: 'setOutputNodeId', value: 4 });
    form = loraFormReducer(form, {
      type: 'seedFromConfig',
      value: { enabled: true, role: 'master', node_id: 7, sync_word: 18, network_key: 99 },
    });
    expect(form).toEqual({
      enabled: true,
      role: 'master',
      nodeId: 7,
      syncWord: 18,
      networkKey: 99,
      outputNodeId: 4,
      outputId: 'output3',
    });
    expect(loraFormReducer(form, { type: 'seedFromConfig', value: 'garbage' })).toMatchObject({
      enabled: false,
      role: 'slave',
      nodeId: 1,
      syncWord: 66,
      networkKey: 0,
    });
  });

  it.each([
    [clampNodeId, '300', 254],
    [clampNodeId, '-3', 0],
    [clampNodeId, 'abc', 0],
    [clampNodeId, '12', 12],
    [clampSyncWord, '0', 66],
    [clampSyncWord, '', 66],
    [clampSyncWord, '999', 254],
    [clampSyncWord, '-5', 1],
    [clampNetworkKey, '-1', 0],
    [clampNetworkKey, 'x', 0],
    [clampNetworkKey, '99999999999', 4_294_967_295],
    [clampNetworkKey, '4294967295', 4_294_967_295],
  ])('%o of %j gives %d', (clamp, typed, value) => {
    expect(clamp(typed)).toBe(value);
  });

  it('writes SET_LORA with its keys in the device order', () => {
    expect(
      setLoraText({ ...INITIAL_LORA_FORM, enabled: true, role: 'master', nodeId: 2, syncWord: 18, networkKey: 7 }),
    ).toBe('SET_LORA:{"enabled":true,"role":"master","node_id":2,"sync_word":18,"network_key":7}');
  });

  it('names all nodes for node 0', () => {
    expect(loraOutputLine('LORA_OUTPUT_ON', 0, 'output1')).toBe('Sending LORA_OUTPUT_ON to all nodes output output1…');
    expect(loraOutputLine('LORA_OUTPUT_OFF', 3, 'output2')).toBe('Sending LORA_OUTPUT_OFF to node 3 output output2…');
  });

  it.each([
    [{ ok: true, node_id: 2, rssi: -71, snr: 9.5 }, '✓ Linked to node 2 · RSSI -71 dBm · SNR 9.5'],
    ['{"ok":true}', '✓ Linked to node ? · RSSI ? dBm · SNR ?'],
    [{ ok: false, error: 'no_ack' }, '✗ No response (no_ack)'],
    [{ ok: 'true' }, '✗ No response'],
    ['not json', '✗ No response'],
  ])('Test Link reads %j', (reply, text) => {
    expect(loraPingText(reply)).toBe(text);
  });
});

describe('the mesh texts and fields', () => {
  it('writes the mesh commands with their keys in order', () => {
    expect(setMeshConfigText({ enabled: true, mode: 'slave', id: 12 })).toBe(
      'SET_MESH_CONFIG:{"enabled":true,"mode":"slave","id":12}',
    );
    expect(meshQueryText(3)).toBe('MESH_QUERY_SLAVE:{"slave_id":3}');
    expect(meshSendText(3, 'OUTPUT_ON', { output: 'output1' })).toBe(
      'MESH_SEND_CMD:{"slave_id":3,"cmd":"OUTPUT_ON","args":{"output":"output1"}}',
    );
    expect(meshSendText(3, 'PING')).toBe('MESH_SEND_CMD:{"slave_id":3,"cmd":"PING"}');
  });

  it.each([
    ['1', 1],
    ['255', 255],
    ['300', null],
    ['0', null],
    ['abc', null],
    ['2.5', null],
    [' 7 ', 7],
  ])('a typed mesh id %j', (typed, id) => {
    expect(meshId(typed)).toBe(id);
  });

  it('saves the last valid id while the field holds an invalid one', () => {
    expect(meshSaveId('300', 12)).toBe(12);
    expect(meshSaveId('', 12)).toBe(12);
    expect(meshSaveId('40', 12)).toBe(40);
  });

  it('keeps a slave row id unless a new valid one is typed', () => {
    expect(slaveRowId('abc', 3)).toBe(3);
    expect(slaveRowId('300', 3)).toBe(3);
    expect(slaveRowId('9', 3)).toBe(9);
  });

  it('adds the next slave after the highest', () => {
    expect(nextSlaveId([3, 7])).toBe(8);
    expect(nextSlaveId([7, 3])).toBe(8);
    expect(nextSlaveId([])).toBe(1);
  });
});
