// The timeline device's cloud operations: registering it with the account,
// reading its IoT status, setting it up for remote monitoring (a hardware
// token created in the account and handed to the device over Bluetooth, then
// the device provisions itself while it restarts), the test alert and the
// removal. State lives in a store; the device, the session and the account's
// device list come from `context` at each call.

import { createStore, type StoreApi } from 'zustand/vanilla';

import { errorText, withCommandTimeout } from '../bridge/invoke';
import type { BleServiceStatus, NewHardwareToken, RegisteredDevice } from '../bridge/types';
import { tokenSubject } from './auth';
import {
  deregisterConfirmText,
  parseIotStatus,
  registrationLabel,
  statusAfterEvent,
  type CheckState,
  type IotStatus,
} from './device-cloud';
import type { CloudSession } from './session-storage';

export const IOT_STATUS_WAIT_MS = 8_000;
export const IOT_STATUS_POLL_MS = 300;
export const PROVISION_WAIT_MS = 120_000;
export const PROVISION_POLL_MS = 3_000;

export const DEVICE_INFO_MISSING = 'Device info not loaded yet. Open the About tab first to read device data.';
export const NO_RESPONSE = 'No response from device';
export const TOKEN_REFUSED = 'Token delivery refused — the device must be adopted (bonded) first.';
export const TOKEN_MAY_REMAIN =
  ' An unused hardware token may remain on your account — review tokens in Cloud Resources.';
export const PROVISION_TIMED_OUT = "Provisioning timed out — check the device's WiFi connection and try again.";
export const NEEDS_WIFI = 'Could not start provisioning — make sure the device has WiFi connected (WiFi Settings tab).';

export type TestAlertState = 'idle' | 'sending' | 'ok' | 'error';

export interface DeviceCloudState {
  iotStatus: IotStatus | null;
  checkState: CheckState;
  checkError: string | null;
  mqttProvisioning: boolean;
  mqttError: string | null;
  testAlertState: TestAlertState;
  testAlertError: string | null;
}

/** What the operations read of the panel at the moment they run. */
export interface DeviceCloudContext {
  /** The timeline device, or none. */
  deviceId: string | null;
  session: CloudSession | null;
  registered: RegisteredDevice | null;
  system: Record<string, unknown> | null;
  /** The controller description as the device sent it. */
  controllerPayload: string | null;
  /** The device's name in the scan snapshot. */
  deviceName: string | null;
}

export interface DeviceCloudBridge {
  sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
  getBleScanSnapshot(): Promise<BleServiceStatus>;
  bleSetHardwareToken(deviceId: string, token: string): Promise<BleServiceStatus>;
  bleIotStartProvisioning(deviceId: string): Promise<BleServiceStatus>;
  cloudRegisterDevice(
    label: string,
    controllerJson: string,
    systemJson: string,
    accessToken: string,
  ): Promise<RegisteredDevice>;
  cloudHardwareCreateToken(label: string, accessToken: string): Promise<NewHardwareToken>;
  cloudHardwareRevokeToken(tokenId: string, accessToken: string): Promise<void>;
  cloudDeleteDevice(deviceId: string, accessToken: string): Promise<void>;
}

/** The account's device-list state (the devices provider's). */
export interface CloudDeviceList {
  setCloudDevicesBusy(busy: boolean): void;
  setCloudDevicesError(text: string | null): void;
  setLastRegisteredDeviceId(id: string | null): void;
  loadCloudDevices(accessToken: string): Promise<void>;
}

export interface DeviceCloudDeps {
  bridge: DeviceCloudBridge;
  devices: () => CloudDeviceList;
  context: () => DeviceCloudContext;
  storeSnapshot(snapshot: BleServiceStatus): void;
  clock: { now(): number; sleep(ms: number): Promise<void> };
  /** A modal yes/no question. */
  confirm(text: string): boolean;
}

export interface DeviceCloudController {
  store: StoreApi<DeviceCloudState>;
  onSendCommand(deviceId: string, text: string): Promise<void>;
  onRefreshSnapshot(): Promise<void>;
  onRegisterDevice(): Promise<void>;
  onCheckIotStatus(deviceId: string): Promise<IotStatus | null>;
  /** The panel's check: the shown status, its state and error. */
  checkConnection(deviceId: string): Promise<void>;
  onProvisionIotCreds(deviceId: string): Promise<void>;
  onTestAlert(deviceId: string): Promise<void>;
  /** The Test Alerts card's send, with its state. */
  sendTestAlert(deviceId: string): Promise<void>;
  onDeregisterDevice(cloudDeviceId: string): Promise<void>;
  /** An `iot-event` arrived (from whatever device). */
  iotEvent(event: string): void;
  /** The timeline device changed: its status is checked once when it can take commands. */
  deviceShown(deviceId: string | null, canControl: boolean): void;
}

/** The failure's own message, or null when it carries none. */
function messageOf(error: unknown): string | null {
  if (typeof error === 'string') return error !== '' ? error : null;
  if (error instanceof Error) return error.message !== '' ? error.message : null;
  return null;
}

const entryOf = (snapshot: BleServiceStatus | null, deviceId: string) =>
  (Array.isArray(snapshot?.discoveredDevices) ? snapshot.discoveredDevices : []).find((d) => d.deviceId === deviceId) ??
  null;

/** The IoT status the device's entry holds as its last reply, or null. */
function statusIn(snapshot: BleServiceStatus | null, deviceId: string): IotStatus | null {
  const entry = entryOf(snapshot, deviceId);
  return entry?.lastResponseCommand === 'GET_IOT_STATUS' ? parseIotStatus(entry.lastResponsePayload) : null;
}

export function createDeviceCloudController(deps: DeviceCloudDeps): DeviceCloudController {
  const { bridge, clock } = deps;
  const store = createStore<DeviceCloudState>(() => ({
    iotStatus: null,
    checkState: 'idle',
    checkError: null,
    mqttProvisioning: false,
    mqttError: null,
    testAlertState: 'idle',
    testAlertError: null,
  }));
  const set = (patch: Partial<DeviceCloudState>) => store.setState(patch);
  /** The hardware token last handed to each device, and the user it was made for. */
  const delivered = new Map<string, { tokenId: string; sub: string }>();
  let shownDevice: string | null = null;
  let checkedDevice: string | null = null;

  async function sendAndStore(deviceId: string, text: string): Promise<BleServiceStatus> {
    const snapshot = await bridge.sendDeviceText(deviceId, text);
    deps.storeSnapshot(snapshot);
    return snapshot;
  }
  const sendTimed = (deviceId: string, text: string) => withCommandTimeout(sendAndStore(deviceId, text), text);

  async function onCheckIotStatus(deviceId: string): Promise<IotStatus | null> {
    const deadline = clock.now() + IOT_STATUS_WAIT_MS;
    const answered = statusIn(await sendTimed(deviceId, 'GET_IOT_STATUS'), deviceId);
    if (answered) return answered;
    while (clock.now() < deadline) {
      await clock.sleep(IOT_STATUS_POLL_MS);
      const snapshot = await bridge.getBleScanSnapshot();
      deps.storeSnapshot(snapshot);
      const status = statusIn(snapshot, deviceId);
      if (status) return status;
      const entry = entryOf(snapshot, deviceId);
      if (!entry?.pendingCommand && !entry?.bufferedResponseKind) return null;
    }
    return null;
  }

  async function checkConnection(deviceId: string): Promise<void> {
    set({ checkState: 'checking', checkError: null });
    try {
      const status = await onCheckIotStatus(deviceId);
      set({ iotStatus: status, checkError: status ? null : NO_RESPONSE });
    } catch (e) {
      set({ iotStatus: null, checkError: errorText(e) });
    } finally {
      set({ checkState: 'done' });
    }
  }

  /** Creates a hardware token and hands it to the device; the error text when that fails, else null. */
  async function deliverToken(deviceId: string, session: CloudSession, registered: RegisteredDevice | null) {
    const label = (typeof registered?.label === 'string' ? registered.label.trim() : '') || 'Device';
    let created: NewHardwareToken;
    try {
      created = await bridge.cloudHardwareCreateToken(label, session.accessToken);
    } catch (e) {
      return `Could not create a hardware token: ${errorText(e)}`;
    }
    try {
      await bridge.bleSetHardwareToken(deviceId, created.token);
    } catch (e) {
      const text = errorText(e);
      let error = text.includes('NotAuthorized') ? TOKEN_REFUSED : `Token delivery failed: ${text}`;
      try {
        await bridge.cloudHardwareRevokeToken(created.token_id, session.accessToken);
      } catch {
        error += TOKEN_MAY_REMAIN;
      }
      return error;
    }
    const sub = tokenSubject(session.accessToken);
    if (sub !== null) delivered.set(deviceId, { tokenId: created.token_id, sub });
    return null;
  }

  async function provision(deviceId: string): Promise<void> {
    const first = await onCheckIotStatus(deviceId);
    if (first?.provisioned) return;
    const { session, registered } = deps.context();
    if (session) {
      const sub = tokenSubject(session.accessToken);
      if (sub === null || delivered.get(deviceId)?.sub !== sub) {
        const failed = await deliverToken(deviceId, session, registered);
        if (failed !== null) {
          set({ mqttError: failed });
          return;
        }
      }
    }
    deps.storeSnapshot(await bridge.bleIotStartProvisioning(deviceId));
    // The device restarts to fetch its credentials; its link drops and comes back.
    const deadline = clock.now() + PROVISION_WAIT_MS;
    while (clock.now() < deadline) {
      await clock.sleep(PROVISION_POLL_MS);
      try {
        if ((await onCheckIotStatus(deviceId))?.provisioned) return;
      } catch {
        // The link may be down while the device restarts; the next poll tries again.
      }
    }
    set({ mqttError: PROVISION_TIMED_OUT });
  }

  return {
    store,
    onSendCommand: async (deviceId, text) => {
      await sendAndStore(deviceId, text);
    },
    async onRefreshSnapshot() {
      deps.storeSnapshot(await bridge.getBleScanSnapshot());
    },

    async onRegisterDevice() {
      const { deviceId, session, system, controllerPayload, deviceName } = deps.context();
      if (!session) return;
      const list = deps.devices();
      if (!controllerPayload || !system) {
        list.setCloudDevicesError(DEVICE_INFO_MISSING);
        return;
      }
      list.setCloudDevicesBusy(true);
      list.setCloudDevicesError(null);
      list.setLastRegisteredDeviceId(null);
      try {
        const reply = await bridge.cloudRegisterDevice(
          registrationLabel(deviceName, system),
          controllerPayload,
          JSON.stringify(system),
          session.accessToken,
        );
        const id = typeof reply?.device_id === 'string' && reply.device_id !== '' ? reply.device_id : null;
        list.setLastRegisteredDeviceId(id);
        // The device learns its cloud id in the background; a failure there is not the registration's.
        if (id !== null && deviceId) sendAndStore(deviceId, `SET_DEVICE_ID:${id}`).catch(() => undefined);
        await list.loadCloudDevices(session.accessToken);
      } catch (e) {
        list.setCloudDevicesError(errorText(e));
      } finally {
        list.setCloudDevicesBusy(false);
      }
    },

    onCheckIotStatus,
    checkConnection,

    async onProvisionIotCreds(deviceId) {
      set({ mqttProvisioning: true, mqttError: null });
      try {
        await provision(deviceId);
      } catch (e) {
        const text = errorText(e);
        set({ mqttError: text.includes('InvalidArgs') ? NEEDS_WIFI : text });
      } finally {
        set({ mqttProvisioning: false });
      }
    },

    async onTestAlert(deviceId) {
      await sendTimed(deviceId, 'TEST_ALERT');
    },
    async sendTestAlert(deviceId) {
      set({ testAlertState: 'sending', testAlertError: null });
      try {
        await sendTimed(deviceId, 'TEST_ALERT');
        set({ testAlertState: 'ok' });
      } catch (e) {
        set({ testAlertState: 'error', testAlertError: messageOf(e) ?? 'Failed' });
      }
    },

    async onDeregisterDevice(cloudDeviceId) {
      const { deviceId, session } = deps.context();
      if (!session) return;
      if (!deps.confirm(deregisterConfirmText(deviceId !== null))) return;
      const list = deps.devices();
      list.setCloudDevicesBusy(true);
      list.setCloudDevicesError(null);
      try {
        if (deviceId) {
          await sendTimed(deviceId, 'CLEAR_CREDENTIALS').catch(() => undefined);
          delivered.delete(deviceId);
        }
        await bridge.cloudDeleteDevice(cloudDeviceId, session.accessToken);
        await list.loadCloudDevices(session.accessToken);
      } catch (e) {
        list.setCloudDevicesError(errorText(e));
      } finally {
        list.setCloudDevicesBusy(false);
      }
    },

    iotEvent(event) {
      set({ iotStatus: statusAfterEvent(store.getState().iotStatus, event), checkState: 'done' });
    },

    deviceShown(deviceId, canControl) {
      if (deviceId !== shownDevice) {
        shownDevice = deviceId;
        set({ iotStatus: null, checkState: 'idle', checkError: null, testAlertState: 'idle', testAlertError: null });
      }
      if (!deviceId || !canControl || checkedDevice === deviceId) return;
      checkedDevice = deviceId;
      void checkConnection(deviceId);
    },
  };
}
