// The About tab's view of the open device: its snapshot entry, the control
// gate, its records as the store holds them, and Refresh / Refresh Storage.

import { useEffect, useMemo, useRef, useState } from 'react';

import { parseJsonObject, type StorageInfo } from '../../bridge/device-replies';
import { clearRequestMarkers } from '../../devices/request-markers';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { requestLanReload } from '../../hooks/useLanLoadGate';
import { useAmbientBrowser } from '../../hooks/useAmbientBrowser';
import { useDeviceDataStore, useRouteStore } from '../../stores';
import { routeOf } from '../../stores/routes';
import { operationsFor, routes } from '../../routes';
import { pageTabEnv } from '../page-tab-env';
import { aboutReadsStorage, deviceInfoActions } from './device-info';

/** What a read gives that brought no storage record: both areas' usage unknown. */
const UNKNOWN_STORAGE: StorageInfo = {};

export function useDeviceInfo() {
  const gate = useDeviceControlGate();
  const deviceId = gate.timelineDeviceId;
  const system = useDeviceDataStore((s) => (deviceId ? s.systemByDevice[deviceId] : undefined)) ?? null;
  const controllerRecord = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const controllerPayload = useDeviceDataStore((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined));
  const build = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined)) ?? null;
  const storage = useDeviceDataStore((s) => (deviceId ? s.ambientStorageInfoByDevice[deviceId] : undefined)) ?? null;
  const controller = useMemo(
    () => controllerRecord ?? parseJsonObject(controllerPayload ?? null),
    [controllerRecord, controllerPayload],
  );

  const ambient = useAmbientBrowser();
  const mark = useRef(ambient.ambientStorageRefreshDeviceId);
  mark.current = ambient.ambientStorageRefreshDeviceId;
  const setMark = ambient.setAmbientStorageRefreshDeviceId;
  const actions = useMemo(
    () =>
      deviceInfoActions({
        ...pageTabEnv,
        routeOf: (id) => routeOf(useRouteStore.getState().routeByDevice, id),
        clearRequestMarkers,
        requestLanReload,
        storageRefresh: {
          get: () => mark.current,
          set: (id) => {
            mark.current = id;
            setMark(id);
          },
        },
        getStorage: (id) => operationsFor(routes.operations, id).getStorage(),
      }),
    [setMark],
  );

  // Off Bluetooth the tab reads the storage record once per device while it
  // is open; a read that brings none shows the usage as unknown, not a load
  // that never ends.
  const storageAsked = useRef(new Set<string>());
  const [storageUnread, setStorageUnread] = useState<string | null>(null);
  const { route, canControlTimelineDevice: control, timelineDeviceActiveCommand: active } = gate;
  useEffect(() => {
    if (!deviceId || storageAsked.current.has(deviceId)) return;
    if (!aboutReadsStorage(route, control, active, storage !== null)) return;
    storageAsked.current.add(deviceId);
    void actions.readStorage(deviceId).then((info) => {
      if (!info) setStorageUnread(deviceId);
    });
  }, [deviceId, route, control, active, storage, actions]);

  return {
    ...gate,
    deviceId,
    system,
    controller,
    hasControllerRecord: controllerRecord !== undefined || controllerPayload !== undefined,
    build,
    storage: storage ?? (storageUnread !== null && storageUnread === deviceId ? UNKNOWN_STORAGE : null),
    refreshingStorage: deviceId !== null && ambient.ambientStorageRefreshDeviceId === deviceId,
    refresh: () => deviceId && actions.refresh(deviceId),
    refreshStorage: () => deviceId && void actions.refreshStorage(deviceId, gate.timelineDeviceActiveCommand),
  };
}

export type DeviceInfo = ReturnType<typeof useDeviceInfo>;
