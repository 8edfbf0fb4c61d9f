// Everything read from devices, one map per kind of data keyed by device id,
// and the one time zone of the interface.

import { create } from 'zustand';

import type { JsonObject, JsonValue } from '../bridge/types';
import type { AudioState, StorageInfo } from '../bridge/device-replies';
import type { ShowResponse } from '../bridge/show-records';
import type { KeyValueStorage } from '../storage/local';
import { deviceTimezone } from './managed-devices';
import { storeSetters, type Setters } from './setters';

type ByDevice<T> = Record<string, T>;

/** The storage browser state of one device (storage, folder and its listing). */
export interface AmbientBrowserState {
  storage: string;
  path: string;
  entries: { name: string; size: number | null; type: 'file' | 'directory' }[];
  error: string | null;
  loading: boolean;
  loaded: boolean;
}

export interface DeviceDataValues {
  showResponsesByDevice: ByDevice<ShowResponse>;
  deviceShowCache: ByDevice<Record<string, ShowResponse>>;
  deviceShowFilenames: ByDevice<string[]>;
  /** Files that the device lists but that could not be read from it: file name → the reason. */
  unreadFilesByDevice: ByDevice<Record<string, string>>;
  ambientStorageInfoByDevice: ByDevice<StorageInfo>;
  ambientBrowserByDevice: ByDevice<AmbientBrowserState>;
  ambientAudioStateByDevice: ByDevice<AudioState>;
  rtcByDevice: ByDevice<JsonValue>;
  otaProgressByDevice: ByDevice<JsonValue>;
  loraConfigByDevice: ByDevice<JsonValue>;
  loraStatusByDevice: ByDevice<JsonValue>;
  loraSlaveInfoByDevice: ByDevice<JsonValue>;
  meshConfigByDevice: ByDevice<JsonValue>;
  meshSlavesByDevice: ByDevice<JsonValue>;
  deviceMd5sByDevice: ByDevice<Record<string, string>>;
  controllerByDevice: ByDevice<JsonObject>;
  controllerPayloadByDevice: ByDevice<string>;
  systemByDevice: ByDevice<JsonObject>;
  buildInfoByDevice: ByDevice<JsonObject>;
  wifiByDevice: ByDevice<JsonObject>;
  wifiStatusByDevice: ByDevice<JsonObject>;
  wifiScanResultsByDevice: ByDevice<JsonValue>;
  wifiConnectResultByDevice: ByDevice<JsonValue>;
  alertConfigByDevice: ByDevice<JsonValue>;
  recentAlertsByDevice: ByDevice<JsonValue>;
  deviceDiagByDevice: ByDevice<JsonValue>;
  triggerByDevice: ByDevice<JsonValue>;
  deviceTimezone: string;
}

export type DeviceDataState = DeviceDataValues & Setters<DeviceDataValues>;

export function initialDeviceDataValues(
  storage: KeyValueStorage | null,
  systemZone: () => string | undefined,
): DeviceDataValues {
  return {
    showResponsesByDevice: {},
    deviceShowCache: {},
    deviceShowFilenames: {},
    unreadFilesByDevice: {},
    ambientStorageInfoByDevice: {},
    ambientBrowserByDevice: {},
    ambientAudioStateByDevice: {},
    rtcByDevice: {},
    otaProgressByDevice: {},
    loraConfigByDevice: {},
    loraStatusByDevice: {},
    loraSlaveInfoByDevice: {},
    meshConfigByDevice: {},
    meshSlavesByDevice: {},
    deviceMd5sByDevice: {},
    controllerByDevice: {},
    controllerPayloadByDevice: {},
    systemByDevice: {},
    buildInfoByDevice: {},
    wifiByDevice: {},
    wifiStatusByDevice: {},
    wifiScanResultsByDevice: {},
    wifiConnectResultByDevice: {},
    alertConfigByDevice: {},
    recentAlertsByDevice: {},
    deviceDiagByDevice: {},
    triggerByDevice: {},
    deviceTimezone: deviceTimezone(storage, systemZone),
  };
}

export function createDeviceDataStore(storage: KeyValueStorage | null, systemZone: () => string | undefined) {
  const initial = initialDeviceDataValues(storage, systemZone);
  return create<DeviceDataState>()((set, get) => ({ ...initial, ...storeSetters(initial, set, get) }));
}

export type DeviceDataStore = ReturnType<typeof createDeviceDataStore>;
