// The timeline device's link to the cloud account: which registered device it
// is, its IoT status as the device reports it, and the texts of the Cloud
// Configuration tab. Pure; the operations live in device-cloud-controller.ts.

import { isJsonObject } from '../bridge/json';
import type { RegisteredDevice } from '../bridge/types';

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
