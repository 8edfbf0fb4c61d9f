// The About tab's view of the open device: its snapshot entry, the control
// gate, its records as the store holds them, and Refresh / Refresh Storage.

import { useMemo, useRef } from 'react';

import { parseJsonObject } from '../../bridge/device-replies';
import { clearRequestMarkers } from '../../devices/request-markers';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { requestLanReload } from '../../hooks/useLanLoadGate';
import { useAmbientBrowser } from '../../providers/empty-providers';
import { useDeviceDataStore, useRouteStore } from '../../stores';
import { routeOf } from '../../stores/routes';
import { pageTabEnv } from '../page-tab-env';
import { deviceInfoActions } from './device-info';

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
      }),
    [setMark],
  );

  return {
    ...gate,
    deviceId,
    system,
    controller,
    hasControllerRecord: controllerRecord !== undefined || controllerPayload !== undefined,
    build,
    storage,
    refreshingStorage: deviceId !== null && ambient.ambientStorageRefreshDeviceId === deviceId,
    refresh: () => deviceId && actions.refresh(deviceId),
    refreshStorage: () => deviceId && void actions.refreshStorage(deviceId, gate.timelineDeviceActiveCommand),
  };
}

export type DeviceInfo = ReturnType<typeof useDeviceInfo>;
