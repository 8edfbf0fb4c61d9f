import { describe, expect, it } from 'vitest';

import type { BleDeviceSnapshot, BleServiceStatus, RegisteredDevice } from '../../src/bridge/types';
import {
  deregisterConfirmText,
  deviceConfigFiles,
  monitoringBadge,
  parseIotStatus,
  registeredDeviceFor,
  statusAfterEvent,
  thingNameFor,
} from '../../src/interface-cloud/device-cloud';
import {
  createDeviceCloudController,
  TOKEN_MAY_REMAIN,
  TOKEN_REFUSED,
  type DeviceCloudContext,
} from '../../src/interface-cloud/device-cloud-controller';
import type { CloudSession } from '../../src/interface-cloud/session-storage';
import { fakeClock, settle, tokenWith } from './cloud-fakes';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const DEV = 'AA:BB:CC:00:00:71';

const registered = (serial: string, extra: Partial<RegisteredDevice> = {}): RegisteredDevice => ({
  device_id: `cloud-${serial}`,
  label: `  Lab ${serial} `,
  model: 'QV',
  serial_number: serial,
  firmware: '2.0.0',
  controller_name: 'c',
  registered_at: 1,
  updated_at: null,
  ...extra,
});

const sessionFor = (sub: unknown): CloudSession => ({
  accessToken: tokenWith(sub === undefined ? {} : { sub }),
  refreshToken: null,
  idToken: null,
  expiresAt: null,
  updatedAt: 0,
});

describe('the timeline device in the account', () => {
  it.each([
    { name: 'by serial', system: { serial: 'S1', serial_number: 'other' }, want: 'S1' },
    { name: 'by serial_number without serial', system: { serial_number: 'S2' }, want: 'S2' },
    { name: 'a numeric serial as text', system: { serial: 42 }, want: '42' },
    { name: 'an empty serial matches nothing', system: { serial: '', serial_number: '' }, want: null },
    { name: 'no system record', system: null, want: null },
    { name: 'a serial no entry has', system: { serial: 'S9' }, want: null },
  ])('is matched $name', ({ system, want }) => {
    const list = [registered('S1'), registered('S2'), registered('42'), registered('')];
    expect(registeredDeviceFor(list, system)?.serial_number ?? null).toBe(want);
  });

  it('names its IoT thing from the status, else from the registered serial', () => {
    const status = { provisioned: true, thing_name: 'thing-7', mqtt_state: null };
    expect(thingNameFor(status, registered('S1'))).toBe('thing-7');
    expect(thingNameFor({ ...status, thing_name: null }, registered('S1'))).toBe('qorvi-S1');
    expect(thingNameFor(null, null)).toBeNull();
  });

  it('reads an IoT status only from a JSON object', () => {
    expect(parseIotStatus('{"provisioned":true,"thing_name":"t","mqtt_state":"connected"}')).toEqual({
      provisioned: true,
      thing_name: 't',
      mqtt_state: 'connected',
    });
    expect(parseIotStatus('{"provisioned":"yes"}')).toEqual({ provisioned: false, thing_name: null, mqtt_state: null });
    for (const bad of ['not json', '[1]', '"text"', '', null]) expect(parseIotStatus(bad)).toBeNull();
  });

  it('shows the monitoring badge and follows the broker events', () => {
    expect(monitoringBadge({ provisioned: true, thing_name: null, mqtt_state: 'connected' })).toBe('Active');
    expect(monitoringBadge({ provisioned: true, thing_name: null, mqtt_state: null })).toBe('Linked — connecting…');
    expect(monitoringBadge({ provisioned: false, thing_name: null, mqtt_state: 'connected' })).toBe('Not set up');
    expect(statusAfterEvent(null, 'connected')).toEqual({
      provisioned: true,
      thing_name: null,
      mqtt_state: 'connected',
    });
    const linked = { provisioned: true, thing_name: 't', mqtt_state: 'connected' };
    expect(statusAfterEvent(linked, 'disconnected')).toEqual({ ...linked, mqtt_state: 'disconnected' });
    expect(statusAfterEvent(null, 'disconnected')).toBeNull();
  });

  it('lists only the configurations stored under its own id', () => {
    const files = ['configs/A/show.json', 'configs/AB/x.json', 'configs/A', 'mp3s/A/a.mp3', 'configs/A/sub/t.json'];
    expect(
      deviceConfigFiles(
        files.map((key) => ({ key, size: 1, last_modified: 0 })),
        'A',
      ).map((f) => f.key),
    ).toEqual(['configs/A/show.json', 'configs/A/sub/t.json']);
    expect(deviceConfigFiles([{ key: 'configs/A/x', size: 1, last_modified: 0 }], null)).toEqual([]);
  });

  it('asks before removal with the lines in order', () => {
    const lines = deregisterConfirmText(true).split('\n');
    expect(lines.slice(0, 4)).toEqual([
      'De-register this device from the cloud?',
      '',
      'This will:',
      '• Wipe all credentials from device NVS (token, IoT cert, key, CA, endpoint)',
    ]);
    expect(lines.slice(4)).toEqual([
      '• Delete the device record from the cloud',
      '• Revoke and delete the IoT certificate (device loses MQTT connectivity)',
      '• Delete the AWS IoT Thing',
      '',
      'Hardware tokens are not automatically revoked — delete them separately from the Hardware Tokens section.',
      '',
      'This cannot be undone.',
    ]);
    expect(deregisterConfirmText(false).split('\n')[3]).toBe(
      '• Device NVS will NOT be cleared — it is not BLE-reachable',
    );
  });
});

/**
 * The controller over a scripted device: GET_IOT_STATUS answers come from
 * `iot` in turn (the last repeating), each either in the send's own snapshot
 * or `lateMs` later in the polled snapshots; every call is recorded.
 */
function fixture(
  opts: {
    iot?: Array<string | { late: number; payload: string } | 'drop'>;
    failures?: Record<string, string | undefined>;
    context?: Partial<DeviceCloudContext>;
    confirm?: boolean;
  } = {},
) {
  const clock = fakeClock();
  const calls: string[] = [];
  const stored: BleServiceStatus[] = [];
  const iot = [...(opts.iot ?? ['{"provisioned":false}'])];
  let entry: BleDeviceSnapshot = deviceEntry(DEV, READY);
  let lateUntil = 0;
  let lateReply: string | null = null;
  const failures: Record<string, string | undefined> = opts.failures ?? {};
  const fail = (name: string) => {
    if (failures[name] !== undefined) throw new Error(failures[name]);
  };
  const snapshot = () => {
    if (lateReply !== null && clock.now() >= lateUntil) {
      entry = { ...entry, pendingCommand: null, lastResponseCommand: 'GET_IOT_STATUS', lastResponsePayload: lateReply };
      lateReply = null;
    }
    return scanSnapshot([entry]);
  };
  let tokens = 0;
  const ctx: DeviceCloudContext = {
    deviceId: DEV,
    session: sessionFor('user-1'),
    registered: registered('S1'),
    system: { serial: 'S1', model: 'QV Vask 4' },
    controllerPayload: '{"peripherals":{}}',
    deviceName: 'Vask Lab',
    ...opts.context,
  };
  const list = {
    errors: [] as Array<string | null>,
    busy: [] as boolean[],
    lastId: [] as Array<string | null>,
    loads: 0,
  };
  const controller = createDeviceCloudController({
    bridge: {
      async sendDeviceText(id, text) {
        calls.push(text);
        fail(text.split(':')[0]!);
        if (text === 'GET_IOT_STATUS') {
          const next = iot.length > 1 ? iot.shift()! : iot[0]!;
          entry = { ...entry, lastResponseCommand: null, lastResponsePayload: null, pendingCommand: null };
          if (typeof next === 'string' && next !== 'drop')
            entry = { ...entry, lastResponseCommand: 'GET_IOT_STATUS', lastResponsePayload: next };
          else if (next !== 'drop') {
            entry = { ...entry, pendingCommand: 'GET_IOT_STATUS' };
            lateReply = next.payload;
            lateUntil = clock.now() + next.late;
          }
        } else entry = { ...entry, lastResponseCommand: text.split(':')[0]!, lastResponsePayload: null };
        return snapshot();
      },
      async getBleScanSnapshot() {
        calls.push('get_ble_scan_snapshot');
        return snapshot();
      },
      async bleSetHardwareToken(_id, token) {
        calls.push(`ble_set_hardware_token ${token}`);
        fail('ble_set_hardware_token');
        return snapshot();
      },
      async bleIotStartProvisioning() {
        calls.push('ble_iot_start_provisioning');
        fail('ble_iot_start_provisioning');
        return snapshot();
      },
      async cloudRegisterDevice(label, controllerJson, systemJson) {
        calls.push(`cloud_register_device ${label} ${controllerJson} ${systemJson}`);
        fail('cloud_register_device');
        return registered('S1', { device_id: 'new-id' });
      },
      async cloudHardwareCreateToken(label) {
        tokens += 1;
        calls.push(`cloud_hardware_create_token ${label}`);
        fail('cloud_hardware_create_token');
        return { token_id: `tid-${tokens}`, token: `secret-token-${tokens}`, label };
      },
      async cloudHardwareRevokeToken(tokenId) {
        calls.push(`cloud_hardware_revoke_token ${tokenId}`);
        fail('cloud_hardware_revoke_token');
      },
      async cloudDeleteDevice(id) {
        calls.push(`cloud_delete_device ${id}`);
        fail('cloud_delete_device');
      },
    },
    devices: () => ({
      setCloudDevicesBusy: (b) => void list.busy.push(b),
      setCloudDevicesError: (e) => void list.errors.push(e),
      setLastRegisteredDeviceId: (id) => void list.lastId.push(id),
      loadCloudDevices: async () => void (list.loads += 1),
    }),
    context: () => ctx,
    storeSnapshot: (s) => void stored.push(s),
    clock: { now: clock.now, sleep: (ms) => new Promise((resolve) => clock.setTimeout(resolve, ms)) },
    confirm: () => opts.confirm ?? true,
  });
  /** The device's next GET_IOT_STATUS answers. */
  const answerIot = (next: typeof iot) => void iot.splice(0, iot.length, ...next);
  return { controller, clock, calls, stored, ctx, list, answerIot, state: () => controller.store.getState() };
}

/** Runs `work` while moving the fake clock on in steps until it settles. */
async function drive<T>(f: ReturnType<typeof fixture>, work: Promise<T>, stepMs = 100): Promise<T> {
  let done = false;
  const result = work.finally(() => (done = true));
  while (!done) await f.clock.advance(stepMs);
  return result;
}

describe('the IoT status check', () => {
  it('takes the reply from the send, or polls every 300 ms for one that comes later', async () => {
    const at = fixture({ iot: ['{"provisioned":true,"thing_name":"t","mqtt_state":"connected"}'] });
    expect(await at.controller.onCheckIotStatus(DEV)).toEqual({
      provisioned: true,
      thing_name: 't',
      mqtt_state: 'connected',
    });
    expect(at.calls).toEqual(['GET_IOT_STATUS']);

    const late = fixture({ iot: [{ late: 5_000, payload: '{"provisioned":true}' }] });
    const started = late.clock.now();
    expect(await drive(late, late.controller.onCheckIotStatus(DEV))).toMatchObject({ provisioned: true });
    const polls = late.calls.filter((c) => c === 'get_ble_scan_snapshot').length;
    expect(polls).toBe(Math.ceil(5_000 / 300));
    expect(late.clock.now() - started).toBeLessThan(5_400);
    expect(late.stored).toHaveLength(polls + 1);
  });

  it('stops as soon as nothing is pending, and gives up after 8 s', async () => {
    const dropped = fixture({ iot: ['drop'] });
    expect(await drive(dropped, dropped.controller.onCheckIotStatus(DEV))).toBeNull();
    expect(dropped.calls).toEqual(['GET_IOT_STATUS', 'get_ble_scan_snapshot']);

    const never = fixture({ iot: [{ late: 60_000, payload: '{}' }] });
    const started = never.clock.now();
    expect(await drive(never, never.controller.onCheckIotStatus(DEV))).toBeNull();
    expect(never.clock.now() - started).toBeGreaterThanOrEqual(8_000);
    expect(never.clock.now() - started).toBeLessThan(8_400);
  });

  it('sets the shown status, or the texts of no answer and of a failure', async () => {
    const none = fixture({ iot: ['not json'] });
    await drive(none, none.controller.checkConnection(DEV));
    expect(none.state()).toMatchObject({ iotStatus: null, checkState: 'done', checkError: 'No response from device' });

    const failing = fixture({
      failures: { GET_IOT_STATUS: 'v1 GET_IOT_STATUS timed out waiting for device response' },
    });
    failing.controller.iotEvent('connected');
    // An event marks the check done with the status it implies.
    expect(failing.state()).toMatchObject({
      iotStatus: { provisioned: true, thing_name: null, mqtt_state: 'connected' },
      checkState: 'done',
    });
    await failing.controller.checkConnection(DEV);
    expect(failing.state()).toMatchObject({
      iotStatus: null,
      checkState: 'done',
      checkError: 'v1 GET_IOT_STATUS timed out waiting for device response',
    });
  });

  it('checks once per newly shown device that can take commands', async () => {
    const f = fixture();
    f.controller.deviceShown(DEV, false);
    f.controller.deviceShown(DEV, true);
    f.controller.deviceShown(DEV, true);
    await settle();
    f.controller.deviceShown('other', true);
    f.controller.deviceShown(DEV, true);
    await settle();
    expect(f.calls.filter((c) => c === 'GET_IOT_STATUS')).toHaveLength(3);
  });
});

describe('registering the device', () => {
  it.each([
    { name: 'the snapshot name', deviceName: 'Vask Lab', system: { serial: 'S1', model: 'QV' }, label: 'Vask Lab' },
    { name: 'the model', deviceName: null, system: { serial: 'S1', model: 'QV' }, label: 'QV' },
    { name: 'neither', deviceName: '', system: { serial: 'S1' }, label: 'Qorvi Device' },
  ])('is labelled with $name and tells the device its id', async ({ deviceName, system, label }) => {
    const f = fixture({ context: { deviceName, system } });
    await f.controller.onRegisterDevice();
    await settle();
    expect(f.calls).toEqual([
      `cloud_register_device ${label} {"peripherals":{}} ${JSON.stringify(system)}`,
      'SET_DEVICE_ID:new-id',
    ]);
    expect(f.list).toMatchObject({ busy: [true, false], errors: [null], lastId: [null, 'new-id'], loads: 1 });
  });

  it('needs the device data, and keeps a failed SET_DEVICE_ID out of sight', async () => {
    const missing = fixture({ context: { controllerPayload: null } });
    await missing.controller.onRegisterDevice();
    expect(missing.calls).toEqual([]);
    expect(missing.list.errors).toEqual(['Device info not loaded yet. Open the About tab first to read device data.']);

    const quiet = fixture({ failures: { SET_DEVICE_ID: 'not on the adapter' } });
    await quiet.controller.onRegisterDevice();
    await settle();
    expect(quiet.list.errors).toEqual([null]);

    const refused = fixture({ failures: { cloud_register_device: 'HTTP 500 Internal Server Error' } });
    await refused.controller.onRegisterDevice();
    expect(refused.list.errors).toEqual([null, 'HTTP 500 Internal Server Error']);
    expect(refused.list.busy).toEqual([true, false]);
  });
});

describe('setting up remote monitoring', () => {
  const provisionedLater = ['{"provisioned":false}', '{"provisioned":false}', '{"provisioned":true}'];

  it('sends nothing but GET_IOT_STATUS to a device already provisioned', async () => {
    const f = fixture({ iot: ['{"provisioned":true}'] });
    await f.controller.onProvisionIotCreds(DEV);
    expect(f.calls).toEqual(['GET_IOT_STATUS']);
    expect(f.state()).toMatchObject({ mqttProvisioning: false, mqttError: null });
  });

  it('creates and delivers a token, starts provisioning and polls every 3 s until provisioned', async () => {
    const f = fixture({ iot: provisionedLater });
    await drive(f, f.controller.onProvisionIotCreds(DEV), 500);
    expect(f.calls).toEqual([
      'GET_IOT_STATUS',
      'cloud_hardware_create_token Lab S1',
      'ble_set_hardware_token secret-token-1',
      'ble_iot_start_provisioning',
      'GET_IOT_STATUS',
      'GET_IOT_STATUS',
    ]);
    expect(f.state()).toMatchObject({ mqttProvisioning: false, mqttError: null });
  });

  it('delivers no second token for the same user, and a new one for another', async () => {
    const f = fixture();
    const created = () => f.calls.filter((c) => c.startsWith('cloud_hardware_create_token')).length;
    const setUp = async () => {
      f.answerIot(['{"provisioned":false}', '{"provisioned":true}']);
      await drive(f, f.controller.onProvisionIotCreds(DEV), 500);
    };
    await setUp();
    expect(created()).toBe(1);
    f.calls.length = 0;
    await setUp();
    expect(created()).toBe(0);
    expect(f.calls).toContain('ble_iot_start_provisioning');
    f.ctx.session = sessionFor('user-2');
    await setUp();
    expect(created()).toBe(1);
    // A token without a user claim is never taken as delivered.
    f.ctx.session = sessionFor(undefined);
    await setUp();
    await setUp();
    expect(created()).toBe(3);
  });

  it.each([
    {
      name: 'a refusal for an unadopted device revokes the token',
      failures: { ble_set_hardware_token: 'SET_HARDWARE_TOKEN refused: NotAuthorized (5)' },
      error: TOKEN_REFUSED,
    },
    {
      name: 'another delivery failure names its text',
      failures: { ble_set_hardware_token: 'v1 SET_HARDWARE_TOKEN timed out waiting for device response' },
      error: 'Token delivery failed: v1 SET_HARDWARE_TOKEN timed out waiting for device response',
    },
    {
      name: 'a failed revoke says the token may remain',
      failures: { ble_set_hardware_token: 'NotAuthorized', cloud_hardware_revoke_token: 'HTTP 503' },
      error: TOKEN_REFUSED + TOKEN_MAY_REMAIN,
    },
  ])('$name', async ({ failures, error }) => {
    const f = fixture({ failures });
    await f.controller.onProvisionIotCreds(DEV);
    expect(f.calls).toEqual([
      'GET_IOT_STATUS',
      'cloud_hardware_create_token Lab S1',
      'ble_set_hardware_token secret-token-1',
      'cloud_hardware_revoke_token tid-1',
    ]);
    expect(f.state()).toMatchObject({ mqttError: error, mqttProvisioning: false });
    // The refused token is not remembered as delivered.
    f.calls.length = 0;
    await f.controller.onProvisionIotCreds(DEV);
    expect(f.calls).toContain('cloud_hardware_create_token Lab S1');
  });

  it.each([
    {
      name: 'a failed token creation',
      failures: { cloud_hardware_create_token: 'HTTP 401 Unauthorized' },
      error: 'Could not create a hardware token: HTTP 401 Unauthorized',
    },
    {
      name: 'a device without WiFi',
      failures: { ble_iot_start_provisioning: 'START_IOT_PROVISIONING refused: InvalidArgs (11)' },
      error: 'Could not start provisioning — make sure the device has WiFi connected (WiFi Settings tab).',
    },
    {
      name: 'another start failure',
      failures: { ble_iot_start_provisioning: 'device gone' },
      error: 'device gone',
    },
    { name: 'a failed first check', failures: { GET_IOT_STATUS: 'link down' }, error: 'link down' },
  ])('ends on $name', async ({ failures, error }) => {
    const f = fixture({ failures });
    await f.controller.onProvisionIotCreds(DEV);
    expect(f.state()).toMatchObject({ mqttError: error, mqttProvisioning: false });
    expect(f.calls.filter((c) => c === 'GET_IOT_STATUS')).toHaveLength(1);
  });

  it('labels the token "Device" without a registered label, and times out after 120 s', async () => {
    const f = fixture({ context: { registered: registered('S1', { label: '   ' }) } });
    await drive(f, f.controller.onProvisionIotCreds(DEV), 1_000);
    expect(f.calls[1]).toBe('cloud_hardware_create_token Device');
    expect(f.calls.filter((c) => c === 'GET_IOT_STATUS')).toHaveLength(1 + 40);
    expect(f.state()).toMatchObject({
      mqttError: "Provisioning timed out — check the device's WiFi connection and try again.",
      mqttProvisioning: false,
    });
  });
});

describe('the test alert and the removal', () => {
  it('reports the alert sent, or the failure’s message', async () => {
    const ok = fixture();
    await ok.controller.sendTestAlert(DEV);
    expect(ok.calls).toEqual(['TEST_ALERT']);
    expect(ok.state()).toMatchObject({ testAlertState: 'ok', testAlertError: null });
    const failed = fixture({ failures: { TEST_ALERT: 'v1 TEST_ALERT timed out waiting for device response' } });
    await failed.controller.sendTestAlert(DEV);
    expect(failed.state()).toMatchObject({
      testAlertState: 'error',
      testAlertError: 'v1 TEST_ALERT timed out waiting for device response',
    });
  });

  it('wipes the device, deletes the record and forgets the delivered token', async () => {
    const f = fixture({ failures: { CLEAR_CREDENTIALS: 'x' } });
    f.answerIot(['{"provisioned":false}', '{"provisioned":true}']);
    await drive(f, f.controller.onProvisionIotCreds(DEV), 500);
    f.calls.length = 0;
    await f.controller.onDeregisterDevice('cloud-S1');
    expect(f.calls).toEqual(['CLEAR_CREDENTIALS', 'cloud_delete_device cloud-S1']);
    expect(f.list).toMatchObject({ busy: [true, false], loads: 1 });
    f.calls.length = 0;
    f.answerIot(['{"provisioned":false}', '{"provisioned":true}']);
    await drive(f, f.controller.onProvisionIotCreds(DEV), 500);
    expect(f.calls).toContain('cloud_hardware_create_token Lab S1');
  });

  it('sends no CLEAR_CREDENTIALS without a timeline device, and nothing when declined', async () => {
    const away = fixture({ context: { deviceId: null } });
    await away.controller.onDeregisterDevice('cloud-S1');
    expect(away.calls).toEqual(['cloud_delete_device cloud-S1']);
    const declined = fixture({ confirm: false });
    await declined.controller.onDeregisterDevice('cloud-S1');
    expect(declined.calls).toEqual([]);
    expect(declined.list.busy).toEqual([]);
  });
});
