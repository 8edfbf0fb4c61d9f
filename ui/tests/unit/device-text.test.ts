import { afterEach, describe, expect, it, vi } from 'vitest';

import { bleSendLogLine, motorSpeedValue } from '../../src/bridge/device-text';
import type { BleServiceStatus } from '../../src/bridge/types';
import { bridgeWith, recordingHost } from './fake-host';
import { deviceEntry, scanSnapshot } from './snapshots';

describe('the [ble-send] line', () => {
  const long = 'x'.repeat(121);
  it.each([
    ['a name alone', 'GET_SYSTEM', '[ble-send] → GET_SYSTEM to AA | payload: (none)'],
    ['a name and a value', 'SET_VOLUME:30', '[ble-send] → SET_VOLUME to AA | payload: 30'],
    [
      'a payload cut at the first colon only',
      'SAVE_FILE:/show.json:{"a":1}',
      '[ble-send] → SAVE_FILE to AA | payload: /show.json:{"a":1}',
    ],
    ['a payload of 120 characters', `X:${'y'.repeat(120)}`, `[ble-send] → X to AA | payload: ${'y'.repeat(120)}`],
    ['a payload of 121 characters', `X:${long}`, `[ble-send] → X to AA | payload: ${'x'.repeat(120)}…`],
    ['characters, not UTF-16 halves', `X:${'😀'.repeat(121)}`, `[ble-send] → X to AA | payload: ${'😀'.repeat(120)}…`],
    [
      'a WiFi password',
      'SET_WIFI:{"ssid":"home","password":"hunter22"}',
      '[ble-send] → SET_WIFI to AA | payload: <redacted>',
    ],
    ['a LAN key', 'SET_LAN_KEY:c2VjcmV0', '[ble-send] → SET_LAN_KEY to AA | payload: <redacted>'],
    [
      'a hardware token',
      'SET_HARDWARE_TOKEN:tok-123456',
      '[ble-send] → SET_HARDWARE_TOKEN to AA | payload: <redacted>',
    ],
  ])('%s', (_, text, line) => {
    expect(bleSendLogLine('AA', text)).toBe(line);
  });
});

describe('motor speed', () => {
  it.each([
    [100.4, 100],
    [-3, 0],
    [49.5, 50],
    [250, 100],
    [Number.NaN, 0],
  ])('%s is sent as %s', (percent, sent) => {
    expect(motorSpeedValue(percent)).toBe(sent);
  });
});

function snapshot(entries: Array<Partial<BleServiceStatus['discoveredDevices'][number]>>): BleServiceStatus {
  return scanSnapshot(
    entries.map((e) =>
      deviceEntry('AA', {
        connectionState: 'connected',
        commandCharacteristicReady: true,
        v1CommandCharacteristicReady: true,
        notificationsSubscribed: true,
        isAdoptionProtocol: true,
        ...e,
      }),
    ),
  );
}

describe('device-text helpers', () => {
  afterEach(() => vi.restoreAllMocks());

  it('send their texts through send_ble_command and log each one', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const host = recordingHost(() => snapshot([]));
    const b = bridgeWith(host);
    await b.setMotorSpeed('AA', 49.5);
    await b.setMotorEnabled('AA', false);
    await b.setMotorDirection('AA', 'reverse');
    await b.writeOutputThresholds('AA', [2, 1.4]);
    await b.sendMeshCommand('AA', 3, 'PING');
    await b.sendMeshCommand('AA', 3, 'SET', { level: 2 });
    expect(host.calls.map(([cmd, args]) => [cmd, args.deviceId, args.commandText])).toEqual([
      ['send_ble_command', 'AA', 'MOTOR_SET_SPEED:{"speed":50}'],
      ['send_ble_command', 'AA', 'MOTOR_SET_ENABLE:{"enable":false}'],
      ['send_ble_command', 'AA', 'MOTOR_SET_DIRECTION:{"direction":"reverse"}'],
      [
        'send_ble_command',
        'AA',
        'SET_OUTPUT_SETTINGS:{"outputs":[{"id":"1","amp_threshold":2},{"id":"2","amp_threshold":1.4}]}',
      ],
      ['send_ble_command', 'AA', 'MESH_SEND_CMD:{"slave_id":3,"cmd":"PING"}'],
      ['send_ble_command', 'AA', 'MESH_SEND_CMD:{"slave_id":3,"cmd":"SET","args":{"level":2}}'],
    ]);
    expect(log).toHaveBeenCalledTimes(6);
    expect(log.mock.calls[0]?.[0]).toBe('[ble-send] → MOTOR_SET_SPEED to AA | payload: {"speed":50}');
  });

  it("read a reply only from the device's own entry for that command", async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const motor = '{"enabled":true,"speed":10}';
    const cases: Array<[string, BleServiceStatus, unknown]> = [
      ['the reply', snapshot([{ lastResponseCommand: 'MOTOR_GET_STATUS', lastResponsePayload: motor }]), 10],
      [
        'another device only',
        snapshot([{ deviceId: 'BB', lastResponseCommand: 'MOTOR_GET_STATUS', lastResponsePayload: motor }]),
        null,
      ],
      ["another command's reply", snapshot([{ lastResponseCommand: 'GET_SYSTEM', lastResponsePayload: motor }]), null],
      ['no reply yet', snapshot([{ lastResponseCommand: 'MOTOR_GET_STATUS', lastResponsePayload: null }]), null],
    ];
    for (const [name, answer, speed] of cases) {
      const b = bridgeWith(recordingHost(() => answer));
      expect((await b.readMotorStatus('AA'))?.speed ?? null, name).toBe(speed);
    }
  });

  it('require a payload where the reply must carry one', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const empty = (command: string) => snapshot([{ lastResponseCommand: command, lastResponsePayload: '  ' }]);
    const b1 = bridgeWith(recordingHost(() => empty('MESH_QUERY_SLAVE')));
    expect(await b1.queryMeshSlave('AA', 2)).toBeNull();
    const b2 = bridgeWith(
      recordingHost(() => snapshot([{ lastResponseCommand: 'MESH_QUERY_SLAVE', lastResponsePayload: 'raw text' }])),
    );
    expect(await b2.queryMeshSlave('AA', 2)).toBe('raw text');
    const b3 = bridgeWith(recordingHost(() => empty('GET_WARNINGS')));
    expect(await b3.readWarnings('AA')).toBeNull();
  });
});

describe('the Bluetooth sender', () => {
  afterEach(() => vi.restoreAllMocks());

  it('writes a file as one SAVE_FILE text, logged, and a quick text unlogged', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const host = recordingHost(() => snapshot([]));
    const b = bridgeWith(host);
    await expect(b.bluetooth.writeStaged('AA', '/trigger1.json', '{"shows":[]}')).resolves.toEqual(snapshot([]));
    await b.bluetooth.sendQuick('AA', 'OUTPUT_ON:1');
    expect(host.calls).toEqual([
      ['send_ble_command', { deviceId: 'AA', commandText: 'SAVE_FILE:/trigger1.json:{"shows":[]}' }],
      ['send_ble_command_quick', { deviceId: 'AA', commandText: 'OUTPUT_ON:1' }],
    ]);
    expect(log.mock.calls).toEqual([['[ble-send] → SAVE_FILE to AA | payload: /trigger1.json:{"shows":[]}']]);
  });
});
