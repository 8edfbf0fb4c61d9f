// The timeline device's link to the cloud account: which registered device it
// is, its IoT status as the device reports it, and the texts of the Cloud
// Configuration tab. Pure; the operations live in device-cloud-controller.ts.

import { isJsonObject } from '../bridge/json';
import type { CloudFileInfo, RegisteredDevice } from '../bridge/types';
import { CONFIG_PREFIX } from './files-controller';

/** The device's answer to GET_IOT_STATUS. */
export interface IotStatus {
  provisioned: boolean;
  thing_name: string | null;
  mqtt_state: string | null;
}

/** The serial a system record names: `serial`, else `serial_number`, as text; null when empty. */
export function registrationSerial(system: Record<string, unknown> | null | undefined): string | null {
  const raw = system?.serial ?? system?.serial_number;
  if (raw === undefined || raw === null) return null;
  const text = typeof raw === 'string' ? raw : String(raw);
  return text === '' ? null : text;
}

/** The account's registered device whose `serial_number` is the device's serial; null for none. */
export function registeredDeviceFor(
  devices: readonly RegisteredDevice[] | null | undefined,
  system: Record<string, unknown> | null | undefined,
): RegisteredDevice | null {
  const serial = registrationSerial(system);
  if (serial === null) return null;
  return devices?.find((d) => d.serial_number === serial) ?? null;
}

/** The IoT thing the device reports, else "qorvi-" + the registered serial, else none. */
export function thingNameFor(status: IotStatus | null, registered: RegisteredDevice | null): string | null {
  if (status?.thing_name) return status.thing_name;
  return registered?.serial_number ? `qorvi-${registered.serial_number}` : null;
}

/** A GET_IOT_STATUS reply read as a status; null when it is not a JSON object. */
export function parseIotStatus(payload: string | null | undefined): IotStatus | null {
  if (typeof payload !== 'string') return null;
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    return null;
  }
  if (!isJsonObject(value)) return null;
  return {
    provisioned: value.provisioned === true,
    thing_name: typeof value.thing_name === 'string' ? value.thing_name : null,
    mqtt_state: typeof value.mqtt_state === 'string' ? value.mqtt_state : null,
  };
}

/** The label a device registers under: its name in the scan snapshot, else its model, else "Qorvi Device". */
export function registrationLabel(snapshotName: unknown, system: Record<string, unknown> | null | undefined): string {
  if (typeof snapshotName === 'string' && snapshotName !== '') return snapshotName;
  const model = system?.model;
  if (typeof model === 'string' && model !== '') return model;
  return 'Qorvi Device';
}

/** The question asked before a device is removed from the cloud, line by line. */
export function deregisterConfirmText(hasTimelineDevice: boolean): string {
  return [
    'De-register this device from the cloud?',
    '',
    'This will:',
    hasTimelineDevice
      ? '• Wipe all credentials from device NVS (token, IoT cert, key, CA, endpoint)'
      : '• Device NVS will NOT be cleared — it is not BLE-reachable',
    '• Delete the device record from the cloud',
    '• Revoke and delete the IoT certificate (device loses MQTT connectivity)',
    '• Delete the AWS IoT Thing',
    '',
    'Hardware tokens are not automatically revoked — delete them separately from the Hardware Tokens section.',
    '',
    'This cannot be undone.',
  ].join('\n');
}

export type CheckState = 'idle' | 'checking' | 'done';

/** The Remote Monitoring badge after a finished check with a status. */
export function monitoringBadge(status: IotStatus): string {
  if (status.provisioned && status.mqtt_state === 'connected') return 'Active';
  return status.provisioned ? 'Linked — connecting…' : 'Not set up';
}

/** The cloud link is up: provisioned and connected to the broker. */
export const linkActive = (status: IotStatus | null) => !!status?.provisioned && status.mqtt_state === 'connected';

/** The status after an `iot-event`: "connected" or "disconnected" (anything else leaves it). */
export function statusAfterEvent(status: IotStatus | null, event: string): IotStatus | null {
  if (event === 'connected') return { thing_name: null, ...status, provisioned: true, mqtt_state: 'connected' };
  if (event === 'disconnected' && status) return { ...status, mqtt_state: 'disconnected' };
  return status;
}

/** The stored configurations of one device: the keys under "configs/<device id>/". */
export const deviceConfigFiles = (files: readonly CloudFileInfo[], deviceId: string | null) =>
  deviceId === null ? [] : files.filter((f) => f.key.startsWith(`${CONFIG_PREFIX}${deviceId}/`));
