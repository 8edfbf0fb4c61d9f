import { afterEach, describe, expect, it, vi } from 'vitest';

import type { BleDeviceSnapshot, BleServiceStatus, JsonObject } from '../../src/bridge/types';
import type { DeviceRouteContext, OperationName } from '../../src/routes/operations';
import { operationsFor } from '../../src/routes/operations';
import { advance, KEY, routesFixture, type RoutesFixture } from './routes-fixture';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const DEVICE = 'AA:BB:CC:00:00:01';

const snapshotWith = (entry: Partial<BleDeviceSnapshot> = {}): BleServiceStatus =>
  scanSnapshot([deviceEntry(DEVICE, { ...READY, ...entry })]);

const DATA = { md5: 'abc123', value: 7 };

/** A device answering everything "ok" with DATA, over all three roads. */
function answeringFixture(): RoutesFixture {
  return routesFixture({
    send_ble_command: () => snapshotWith(),
    lan_send_command: (a) => ({ id: 'x', status: 'ok', detail: null, data: DATA, echo: a.command as string }),
    lan_write_file_staged: () => ({ md5: 'staged-md5' }),
    cloud_device_command_send: (a) => ({ command_id: 'cmd-1', command: a.command as string, status: 'pending' }),
    cloud_device_command_status: () => ({ command_id: 'cmd-1', status: 'acked', ack_status: 'ok', data: DATA }),
  });
}

async function contextOn(f: RoutesFixture, route: 'ble' | 'wifi' | 'cloud'): Promise<DeviceRouteContext> {
  if (route === 'wifi') {
    f.seedLanDevice(DEVICE);
    f.routeStore.getState().setRoute(DEVICE, 'wifi');
  }
  const ctx = await f.routes.operations.buildContext(DEVICE);
  if (route === 'cloud') return { ...ctx, route: 'cloud', cloud: { deviceId: 'cloud-1', accessToken: 'tok' } };
  return ctx;
}

type Net = [string, JsonObject] | string;
interface Row {
  op: OperationName;
  input?: unknown;
  ble: string[] | string;
  lan: Net;
  /** How the cloud carries the LAN command: with or without the wait, or its refusal. */
  cloud: 'wait' | 'send' | string;
}

const ROWS: Row[] = [
  {
    op: 'setOutput',
    input: { output: 'output-3', on: true },
    ble: ['OUTPUT_ON:3'],
    lan: ['set_output', { output: 'output-3', state: 'on' }],
    cloud: 'send',
  },
  {
    op: 'setOutput',
    input: { output: 'Output4', on: false, seconds: 5 },
    ble: ['OUTPUT_OFF:4'],
    lan: ['set_output', { output: 'Output4', state: 'off', seconds: 5 }],
    cloud: 'send',
  },
  {
    op: 'setOutput',
    input: { output: 'output-', on: true, seconds: 0 },
    ble: ['OUTPUT_ON:output-'],
    lan: ['set_output', { output: 'output-', state: 'on' }],
    cloud: 'send',
  },
  {
    op: 'setOutput',
    input: { output: 'output-2', on: true, pwmFrequency: 500 },
    ble: ['OUTPUT_PWM:2:500'],
    lan: 'PWM output control is not supported over WiFi.',
    cloud: 'PWM output control is not supported over Cloud.',
  },
  {
    op: 'readFile',
    input: { file: '/a.json' },
    ble: "read_file is not supported over Bluetooth — use the device's native read command.",
    lan: ['read_file', { file: '/a.json' }],
    cloud: 'wait',
  },
  {
    op: 'listFiles',
    input: { storage: 'sd', path: '/' },
    ble: "list_files is not supported over Bluetooth — use the device's native LIST_FILES command.",
    lan: ['list_files', { storage: 'sd', path: '/' }],
    cloud: 'wait',
  },
  {
    op: 'getStorage',
    ble: "get_storage is not supported over Bluetooth — use the device's native GET_STORAGE command.",
    lan: ['get_storage', {}],
    cloud: 'wait',
  },
  {
    op: 'downloadFile',
    input: { args: { url: 'http://x/a.mp3', path: '/a.mp3' } },
    ble: 'download_file is not supported over Bluetooth — media upload needs a WiFi connection to the device.',
    lan: ['download_file', { url: 'http://x/a.mp3', path: '/a.mp3' }],
    cloud: 'wait',
  },
  {
    op: 'downloadStatus',
    ble: 'download_status is not supported over Bluetooth — media upload is WiFi-only.',
    lan: ['download_status', {}],
    cloud: 'wait',
  },
  {
    op: 'writeFile',
    input: { file: '/o.json', content: '{}', encoding: 'utf8' },
    ble: 'write_file is not supported over Bluetooth — config write is only available over WiFi.',
    lan: ['write_file', { file: '/o.json', content: '{}', encoding: 'utf8' }],
    cloud: 'write_file is not supported over Cloud — config write is only available over WiFi.',
  },
  {
    op: 'setLed',
    input: { args: { r: 1, g: 2 } },
    ble: ['LED_ON:{"r":1,"g":2}'],
    lan: ['set_led', { r: 1, g: 2 }],
    cloud: 'set_led is not supported over Cloud.',
  },
  {
    op: 'audioControl',
    input: { action: 'stop' },
    ble: ['STOP_AUDIO'],
    lan: ['audio_control', { action: 'stop' }],
    cloud: 'audio_control is not supported over Cloud.',
  },
  {
    op: 'audioControl',
    input: { action: 'volume', value: 30 },
    ble: ['SET_VOLUME:30'],
    lan: ['audio_control', { action: 'volume', value: 30 }],
    cloud: 'audio_control is not supported over Cloud.',
  },
  {
    op: 'audioControl',
    input: { action: 'bass' },
    ble: ['SET_BASS:0'],
    lan: ['audio_control', { action: 'bass' }],
    cloud: 'audio_control is not supported over Cloud.',
  },
  {
    op: 'audioControl',
    input: { action: 'mid', value: 4 },
    ble: ['SET_TREBLE:4'],
    lan: ['audio_control', { action: 'mid', value: 4 }],
    cloud: 'audio_control is not supported over Cloud.',
  },
  { op: 'runShow', ble: ['RUN_TRIGGER'], lan: ['run_show', {}], cloud: 'send' },
  { op: 'stopShow', ble: ['STOP_ALL'], lan: ['stop_show', {}], cloud: 'send' },
  {
    op: 'runTrigger',
    input: { trigger: 2 },
    ble: ['RUN_TRIGGER:2'],
    lan: ['run_trigger', { trigger: 2 }],
    cloud:
      'run_trigger is not supported over Cloud — run a specific trigger over WiFi (cloud runs the default show only).',
  },
  {
    op: 'deleteFile',
    input: { file: '/t.json' },
    ble: "delete_file is not supported over Bluetooth — use the device's native DELETE_FILE command.",
    lan: ['delete_file', { file: '/t.json' }],
    cloud: 'wait',
  },
  {
    op: 'deleteMedia',
    input: { file: '/a.mp3' },
    ble: ['DELETE_MEDIA:{"path":"/a.mp3"}'],
    lan: ['delete_media', { file: '/a.mp3' }],
    cloud: 'wait',
  },
  {
    op: 'otaBeginUrl',
    input: { url: 'https://f/x.bin', variant: 'v', sha256: '' },
    ble: "ota_begin_url is not supported over Bluetooth — use the device's native OTA command.",
    lan: ['ota_begin_url', { url: 'https://f/x.bin', variant: 'v' }],
    cloud: 'wait',
  },
  {
    op: 'otaStatus',
    ble: 'ota_status is not supported over Bluetooth — BLE pushes progress frames instead.',
    lan: ['ota_status', {}],
    cloud: 'wait',
  },
  { op: 'reboot', ble: ['REBOOT'], lan: ['reboot', {}], cloud: 'send' },
  { op: 'stopAll', ble: ['STOP_ALL'], lan: ['stop_all', {}], cloud: 'send' },
  {
    op: 'identify',
    ble: 'identify is not supported over Bluetooth — no BLE IDENTIFY command.',
    lan: ['identify', {}],
    cloud: 'send',
  },
  {
    op: 'clearFault',
    ble: 'clear_fault is not supported over Bluetooth — no BLE CLEAR_FAULT command.',
    lan: ['clear_fault', {}],
    cloud: 'send',
  },
  {
    op: 'playAudio',
    input: { path: '/a.mp3', storage: 'sd', volume: 40 },
    ble: ['PLAY_AUDIO:{"path":"/a.mp3","storage":"sd"}'],
    lan: ['play_audio', { file: '/a.mp3', storage: 'sd', volume: 40 }],
    cloud: 'send',
  },
  {
    op: 'playAudio',
    input: { path: '/a.mp3', storage: '' },
    ble: ['PLAY_AUDIO:{"path":"/a.mp3"}'],
    lan: ['play_audio', { file: '/a.mp3' }],
    cloud: 'send',
  },
  {
    op: 'motorControl',
    input: { action: 'run', speed: 140.6, direction: 'reverse', maxRunMs: -3.2 },
    ble: [
      'MOTOR_SET_DIRECTION:{"direction":"reverse"}',
      'MOTOR_SET_SPEED:{"speed":100}',
      'MOTOR_SET_ENABLE:{"enable":true}',
    ],
    lan: ['motor_control', { action: 'run', speed: 100, direction: 'reverse', max_run_ms: 0 }],
    cloud: 'send',
  },
  {
    op: 'motorControl',
    input: { action: 'run', speed: 20.4 },
    ble: ['MOTOR_SET_SPEED:{"speed":20}', 'MOTOR_SET_ENABLE:{"enable":true}'],
    lan: ['motor_control', { action: 'run', speed: 20 }],
    cloud: 'send',
  },
  {
    op: 'motorControl',
    input: { action: 'stop', speed: 50 },
    ble: ['MOTOR_SET_ENABLE:{"enable":false}'],
    lan: ['motor_control', { action: 'stop' }],
    cloud: 'send',
  },
  {
    op: 'motorGetStatus',
    ble: ['MOTOR_GET_STATUS'],
    lan: ['get_motor_status', {}],
    cloud: 'get_motor_status is not supported over Cloud — motor status needs Bluetooth or WiFi.',
  },
  {
    op: 'motorAmpLimit',
    input: { args: { limit_a: 2 } },
    ble: ['MOTOR_SET_AMP_LIMIT:{"limit_a":2}'],
    lan: ['motor_amp', { limit_a: 2 }],
    cloud: 'motor_amp is not supported over Cloud — the current limit is set over Bluetooth or WiFi.',
  },
  {
    op: 'motorPotMode',
    input: { enable: true },
    ble: ['MOTOR_SET_POT_MODE:{"enable":true}'],
    lan: ['motor_pot_mode', { enable: true }],
    cloud: 'motor_pot_mode is not supported over Cloud — dial mode is set over Bluetooth or WiFi.',
  },
  { op: 'getBuildInfo', ble: ['GET_BUILD_INFO'], lan: ['get_build_info', {}], cloud: 'wait' },
  { op: 'requestTelemetry', ble: ['GET_SYSTEM'], lan: ['request_telemetry', {}], cloud: 'wait' },
  {
    op: 'getOutputAmperage',
    ble: ['GET_OUTPUT_AMPERAGE'],
    lan: ['get_output_amperage', {}],
    cloud: 'get_output_amperage is not supported over Cloud — current sense needs Bluetooth or WiFi.',
  },
  {
    op: 'ackFaults',
    ble: ['ACK_FAULTS'],
    lan: ['ack_faults', {}],
    cloud: 'ack_faults is not supported over Cloud — fault dismiss needs Bluetooth or WiFi.',
  },
  {
    op: 'resetFaultCounts',
    ble: ['RESET_FAULT_COUNTS'],
    lan: ['reset_fault_counts', {}],
    cloud: 'reset_fault_counts is not supported over Cloud — fault counters need Bluetooth or WiFi.',
  },
];

const label = (r: Row) => `${r.op} ${JSON.stringify(r.input ?? {})}`;

/** Runs one operation, letting the cloud wait's first poll come. */
async function run(f: RoutesFixture, ctx: DeviceRouteContext, row: Row) {
  const result = f.routes.operations.runOperation(ctx, row.op, row.input as never);
  result.catch(() => undefined);
  await advance(1_000);
  return result;
}

describe('the operation table', () => {
  it.each(ROWS.map((r) => [label(r), r] as const))('%s over Bluetooth', async (_, row) => {
    const f = answeringFixture();
    const ctx = await contextOn(f, 'ble');
    if (typeof row.ble === 'string') {
      await expect(run(f, ctx, row)).rejects.toThrow(row.ble);
      expect(f.host.calls).toEqual([]);
      return;
    }
    await run(f, ctx, row);
    expect(f.calls().map(([cmd, a]) => [cmd, a.deviceId, a.commandText])).toEqual(
      row.ble.map((text) => ['send_ble_command', DEVICE, text]),
    );
  });

  it.each(ROWS.map((r) => [label(r), r] as const))('%s over WiFi', async (_, row) => {
    const f = answeringFixture();
    const ctx = await contextOn(f, 'wifi');
    if (typeof row.lan === 'string') {
      await expect(run(f, ctx, row)).rejects.toThrow(row.lan);
      expect(f.host.calls).toEqual([]);
      return;
    }
    await run(f, ctx, row);
    const [command, args] = row.lan;
    expect(f.host.calls).toEqual([
      ['lan_send_command', { ip: '127.0.0.9', tcpPort: 5990, keyB64: KEY, id: null, command, args }],
    ]);
  });

  it.each(ROWS.map((r) => [label(r), r] as const))('%s over the cloud', async (_, row) => {
    const f = answeringFixture();
    const ctx = await contextOn(f, 'cloud');
    if (row.cloud !== 'wait' && row.cloud !== 'send') {
      await expect(run(f, ctx, row)).rejects.toThrow(row.cloud);
      expect(f.host.calls).toEqual([]);
      return;
    }
    await run(f, ctx, row);
    const [command, args] = row.lan as [string, JsonObject];
    const sent = ['cloud_device_command_send', { deviceId: 'cloud-1', command, args, accessToken: 'tok' }];
    const polled = ['cloud_device_command_status', { deviceId: 'cloud-1', commandId: 'cmd-1', accessToken: 'tok' }];
    expect(f.host.calls).toEqual(row.cloud === 'wait' ? [sent, polled] : [sent]);
  });
});

describe('operation results', () => {
  it.each([
    ['readFile', { file: 'a' }, 'wifi', JSON.stringify(DATA)],
    ['getBuildInfo', undefined, 'wifi', { route: 'wifi', data: DATA }],
    ['getBuildInfo', undefined, 'cloud', { route: 'cloud', data: DATA }],
    ['downloadStatus', undefined, 'cloud', DATA],
    ['writeFile', { file: 'a', content: 'x' }, 'wifi', 'abc123'],
    ['reboot', undefined, 'cloud', { route: 'cloud' }],
    ['reboot', undefined, 'wifi', { route: 'wifi' }],
  ] as const)('%s %j over %s', async (op, input, route, want) => {
    const f = answeringFixture();
    const ctx = await contextOn(f, route);
    expect(await run(f, ctx, { op, input, ble: [], lan: '', cloud: '' })).toEqual(want);
  });

  it('answers the route and the last snapshot over Bluetooth', async () => {
    const f = answeringFixture();
    const ctx = await contextOn(f, 'ble');
    const result = await run(f, ctx, {
      op: 'motorControl',
      input: { action: 'run', speed: 5 },
      ble: [],
      lan: '',
      cloud: '',
    });
    expect(result).toEqual({ route: 'ble', snapshot: snapshotWith() });
  });

  it.each([
    ['the ack data as text', 'hello', 'hello'],
    ['no data', undefined, ''],
    ['a number', 5, '5'],
  ])('readFile gives %s', async (_, data, want) => {
    const f = answeringFixture();
    f.answers.lan_send_command = () => ({ status: 'ok', data });
    expect(
      await run(f, await contextOn(f, 'wifi'), { op: 'readFile', input: { file: 'a' }, ble: [], lan: '', cloud: '' }),
    ).toBe(want);
  });
});

describe('failures over the LAN and the cloud', () => {
  it.each([
    [{ status: 'error', detail: 'no such file' }, 'read_file rejected: no such file'],
    [{ status: 'busy', detail: '' }, 'read_file rejected: busy'],
    [{ status: 'error', detail: { code: 3 } }, 'read_file rejected: {"code":3}'],
    [{ status: 7 }, 'read_file rejected: 7'],
    [{}, 'read_file rejected: unknown error'],
  ])('a refused acknowledgement %j fails with its reason', async (ack, want) => {
    const f = answeringFixture();
    f.answers.lan_send_command = () => ack;
    await expect(
      run(f, await contextOn(f, 'wifi'), { op: 'readFile', input: { file: 'a' }, ble: [], lan: '', cloud: '' }),
    ).rejects.toThrow(want);
  });

  it.each([
    [{ status: 'acked', ack_status: 'error', ack_detail: 'bad path' }, 'read_file rejected: bad path'],
    [{ status: 'acked', ack_status: 'error' }, 'read_file rejected: device error'],
  ])('a cloud acknowledgement %j that failed', async (record, want) => {
    const f = answeringFixture();
    f.answers.cloud_device_command_status = () => record;
    await expect(
      run(f, await contextOn(f, 'cloud'), { op: 'readFile', input: { file: 'a' }, ble: [], lan: '', cloud: '' }),
    ).rejects.toThrow(want);
  });

  it('gives up on a cloud command never acknowledged after 10 s of polling every second', async () => {
    const f = answeringFixture();
    f.answers.cloud_device_command_status = () => ({ status: 'pending' });
    const ctx = await contextOn(f, 'cloud');
    const result = f.routes.operations.runOperation(ctx, 'getBuildInfo', undefined);
    let settled: unknown = null;
    result.then(
      () => (settled = 'resolved'),
      (e: Error) => (settled = e.message),
    );
    await advance(9_000);
    expect(settled).toBeNull();
    await advance(1_000);
    expect(settled).toBe('get_build_info timed out — device did not respond (offline?).');
    expect(f.calls('cloud_device_command_status')).toHaveLength(10);
  });

  it('a context without its target tells what is missing', async () => {
    const f = answeringFixture();
    const base = await contextOn(f, 'ble');
    const none = { ble: [], lan: '', cloud: '' };
    await expect(run(f, { ...base, route: 'wifi' }, { op: 'reboot', ...none })).rejects.toThrow(
      'No LAN endpoint resolved — set a WiFi key and make sure the device is discoverable.',
    );
    await expect(run(f, { ...base, route: 'cloud' }, { op: 'reboot', ...none })).rejects.toThrow(
      'No cloud target — sign in and register this device for cloud control.',
    );
    expect(f.host.calls).toEqual([]);
  });
});

describe('writeFile over WiFi', () => {
  it.each([
    ['900 ASCII bytes go in one write_file', 'a'.repeat(900), 'lan_send_command', 'abc123'],
    ['901 ASCII bytes are staged', 'a'.repeat(901), 'lan_write_file_staged', 'staged-md5'],
    ['450 two-byte characters are 900 bytes', 'é'.repeat(450), 'lan_send_command', 'abc123'],
    ['451 two-byte characters are staged', 'é'.repeat(451), 'lan_write_file_staged', 'staged-md5'],
  ])('%s', async (_, content, command, md5) => {
    const f = answeringFixture();
    const ctx = await contextOn(f, 'wifi');
    expect(await f.routes.operations.runOperation(ctx, 'writeFile', { file: '/o.json', content })).toBe(md5);
    expect(f.names()).toEqual([command]);
    if (command === 'lan_write_file_staged') {
      expect(f.host.calls[0]?.[1]).toEqual({ ip: '127.0.0.9', tcpPort: 5990, keyB64: KEY, file: '/o.json', content });
    }
  });

  it('answers an empty md5 when the staged write names none, and never stages another encoding', async () => {
    const f = answeringFixture();
    f.answers.lan_write_file_staged = () => null;
    const ctx = await contextOn(f, 'wifi');
    expect(await f.routes.operations.runOperation(ctx, 'writeFile', { file: 'a', content: 'a'.repeat(2000) })).toBe('');
    await f.routes.operations.runOperation(ctx, 'writeFile', {
      file: 'a',
      content: 'QUJD'.repeat(300),
      encoding: 'base64',
    });
    expect(f.names()).toEqual(['lan_write_file_staged', 'lan_send_command']);
  });
});

describe('motorGetStatus', () => {
  const STATUS = { enabled: true, speed: 40, direction: 'reverse', amps: 1.5 };

  it.each([
    ['a status', { status: 'ok', data: STATUS }, { enabled: true, speed: 40, direction: 'reverse', amps: 1.5 }],
    ['a status as text', { status: 'ok', data: JSON.stringify(STATUS) }, { enabled: true, speed: 40 }],
    ['no motor', { status: 'error', detail: 'no_motor' }, null],
    ['an older firmware', { status: 'error', detail: 'unknown_command' }, null],
    ['a status without speed', { status: 'ok', data: { enabled: true } }, null],
  ])('over WiFi: %s', async (_, ack, want) => {
    const f = answeringFixture();
    f.answers.lan_send_command = () => ack;
    const result = await f.routes.operations.runOperation(await contextOn(f, 'wifi'), 'motorGetStatus', undefined);
    if (want === null) expect(result).toBeNull();
    else expect(result).toMatchObject(want);
  });

  it('over WiFi fails on any other refusal', async () => {
    const f = answeringFixture();
    f.answers.lan_send_command = () => ({ status: 'error', detail: 'driver fault' });
    await expect(
      f.routes.operations.runOperation(await contextOn(f, 'wifi'), 'motorGetStatus', undefined),
    ).rejects.toThrow('get_motor_status rejected: driver fault');
  });

  it.each([
    ['its own reply', { lastResponseCommand: 'MOTOR_GET_STATUS', lastResponsePayload: JSON.stringify(STATUS) }, true],
    [
      "another command's reply",
      { lastResponseCommand: 'GET_SYSTEM', lastResponsePayload: JSON.stringify(STATUS) },
      false,
    ],
  ])('over Bluetooth reads %s', async (_, entry, found) => {
    const f = answeringFixture();
    f.answers.send_ble_command = () => snapshotWith(entry);
    const result = await f.routes.operations.runOperation(await contextOn(f, 'ble'), 'motorGetStatus', undefined);
    if (found) expect(result).toMatchObject({ enabled: true, speed: 40, direction: 'reverse' });
    else expect(result).toBeNull();
  });
});

describe('the operations of the open device', () => {
  it('fail with "No device is open." without a device, whatever the operation', async () => {
    const f = answeringFixture();
    const ops = operationsFor(f.routes.operations, null);
    const calls = [
      ops.setOutput('1', true),
      ops.readFile('a'),
      ops.getStorage(),
      ops.lanIp(),
      ops.writeFile('a', 'b'),
      ops.runTrigger(1),
      ops.motorGetStatus(),
      ops.liveOutput(1, true),
      f.routes.operations.buildContext(null),
    ];
    for (const call of calls) await expect(call).rejects.toThrow('No device is open.');
    expect(f.host.calls).toEqual([]);
  });

  it('refuse before resolving the LAN target', async () => {
    const f = answeringFixture();
    f.routeStore.getState().setRoute(DEVICE, 'wifi');
    await expect(operationsFor(f.routes.operations, DEVICE).setOutput('output-1', true, null, 1000)).rejects.toThrow(
      'PWM output control is not supported over WiFi.',
    );
    expect(f.host.calls).toEqual([]);
  });

  it('resolve the LAN target of a device on WiFi and send there', async () => {
    const f = answeringFixture();
    f.seedLanDevice(DEVICE);
    f.routeStore.getState().setRoute(DEVICE, 'wifi');
    const ops = operationsFor(f.routes.operations, DEVICE);
    expect(await ops.lanIp()).toBe('127.0.0.9');
    await ops.setOutput('output-3', true);
    expect(f.calls('lan_send_command')[0]?.[1]).toMatchObject({
      command: 'set_output',
      args: { output: 'output-3', state: 'on' },
    });
  });

  it('lanIp fails on a route without a LAN address', async () => {
    const f = answeringFixture();
    await expect(operationsFor(f.routes.operations, DEVICE).lanIp()).rejects.toThrow(
      'The ble route has no LAN address — media upload needs WiFi.',
    );
  });

  it('liveOutput writes without waiting over Bluetooth and sends UDP over WiFi', async () => {
    const f = answeringFixture();
    f.answers.send_ble_command_quick = () => null;
    f.answers.lan_live_output = () => null;
    await operationsFor(f.routes.operations, DEVICE).liveOutput('output-2', true);
    f.seedLanDevice('B');
    f.routeStore.getState().setRoute('B', 'wifi');
    await operationsFor(f.routes.operations, 'B').liveOutput(5, false);
    expect(f.host.calls).toEqual([
      ['send_ble_command_quick', { deviceId: DEVICE, commandText: 'OUTPUT_ON:2' }],
      ['lan_live_output', { ip: '127.0.0.9', udpPort: null, keyB64: KEY, output: 'output5', state: false }],
    ]);
  });

  it.each([
    {
      route: 'ble' as const,
      sent: [
        ['send_ble_command_quick', { deviceId: DEVICE, commandText: 'OUTPUT_ON:2' }],
        ['send_ble_command', { deviceId: DEVICE, commandText: 'PLAY_AUDIO:{"path":"/a.mp3","storage":"internal"}' }],
      ],
      motor: true,
    },
    {
      route: 'wifi' as const,
      sent: [
        ['lan_live_output', { ip: '127.0.0.9', udpPort: null, keyB64: KEY, output: 'output2', state: true }],
        [
          'lan_send_command',
          expect.objectContaining({ command: 'play_audio', args: { file: '/a.mp3', storage: 'internal' } }),
        ],
      ],
      motor: false,
    },
  ])('the recorder sends over $route as the route carries it', async ({ route, sent, motor }) => {
    const f = answeringFixture();
    f.answers.send_ble_command_quick = () => null;
    f.answers.lan_live_output = () => null;
    if (route === 'wifi') {
      f.seedLanDevice(DEVICE);
      f.routeStore.getState().setRoute(DEVICE, 'wifi');
    }
    const { recording } = operationsFor(f.routes.operations, DEVICE);
    await recording.output('output-2', true);
    await recording.triggerAudio('/a.mp3', 'internal');
    expect(f.host.calls).toEqual(sent);
    expect(recording.motor() !== null).toBe(motor);
  });

  it("logs the recorder's failures over Bluetooth and raises them over WiFi", async () => {
    const f = answeringFixture();
    const refuse = () => {
      throw 'link lost';
    };
    f.answers.send_ble_command_quick = refuse;
    f.answers.send_ble_command = refuse;
    f.answers.lan_live_output = refuse;
    f.answers.lan_send_command = refuse;
    const overBle = operationsFor(f.routes.operations, DEVICE).recording;
    await expect(overBle.output('1', true)).resolves.toBeUndefined();
    await expect(overBle.triggerAudio('/a.mp3', 'internal')).resolves.toBeUndefined();
    expect(f.logs).toEqual([
      '[show-editor] live output failed: link lost',
      '[show-editor] trigger audio failed: link lost',
    ]);
    f.seedLanDevice(DEVICE);
    f.routeStore.getState().setRoute(DEVICE, 'wifi');
    const overWifi = operationsFor(f.routes.operations, DEVICE).recording;
    await expect(overWifi.output('1', true)).rejects.toThrow('link lost');
    await expect(overWifi.triggerAudio('/a.mp3', 'internal')).rejects.toThrow('link lost');
  });

  it('gives the recorder the motor over Bluetooth only, and no device nothing', () => {
    const f = answeringFixture();
    expect(operationsFor(f.routes.operations, null).recording.motor()).toBeNull();
    expect(operationsFor(f.routes.operations, DEVICE).recording.motor()).not.toBeNull();
  });

  it('send the demo device to the simulator, never to the back end', async () => {
    const f = answeringFixture();
    const ops = operationsFor(f.routes.operations, 'demo-qorvi-vask');
    await expect(ops.lanIp()).resolves.toBe('qorvi-demo');
    await ops.setOutput('output-1', true);
    await ops.writeFile('/big.json', 'x'.repeat(1000));
    await ops.liveOutput(3, true);
    expect(f.host.calls).toEqual([]);
    expect(f.simCalls).toEqual([
      ['command', 'set_output', { output: 'output-1', state: 'on' }],
      ['staged', '/big.json', 'x'.repeat(1000)],
      ['live', 'output3', true],
    ]);
  });

  it('ackFaults and resetFaultCounts run on the context their caller built', async () => {
    const f = answeringFixture();
    const ctx = await contextOn(f, 'ble');
    await f.routes.ackFaults(ctx);
    await f.routes.resetFaultCounts(ctx);
    expect(f.calls().map(([, a]) => a.commandText)).toEqual(['ACK_FAULTS', 'RESET_FAULT_COUNTS']);
  });
});
