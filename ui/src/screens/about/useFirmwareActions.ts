// The About tab's firmware and clock actions for the open device, with their
// state for the life of the tab, the one time zone, and the listener that
// files each `ota-progress` event under its device while the tab is shown.

import { useEffect, useMemo, useState } from 'react';

import { bridge } from '../../bridge';
import { errorText } from '../../bridge/invoke';
import { routes } from '../../routes';
import { operationsFor } from '../../routes/operations';
import { saveManagedDevices, useDeviceDataStore, useRouteStore } from '../../stores';
import { routeOf } from '../../stores/routes';
import { pageTabEnv } from '../page-tab-env';
import { createFirmwareState, firmwareActions, type FirmwareEnv } from './firmware';

const firmwareEnv: FirmwareEnv = {
  ...pageTabEnv,
  routeOf: (id) => routeOf(useRouteStore.getState().routeByDevice, id),
  bleOtaBeginUrl: (id, firmware) => routes.operations.link.otaBeginUrl(id, firmware),
  otaBeginUrl: (id, url, variant, sha256) => operationsFor(routes.operations, id).otaBeginUrl(url, variant, sha256),
  otaStatus: (id) => operationsFor(routes.operations, id).otaStatus(),
  cloudGetFirmwareLatest: (variant) => bridge.cloudGetFirmwareLatest(variant),
  resetDevice: (id) => routes.operations.link.reset(id),
  saveManagedDevices,
};

export function useFirmwareActions() {
  const [store] = useState(createFirmwareState);
  const state = store();
  const actions = useMemo(() => firmwareActions(firmwareEnv, store), [store]);
  const deviceTimezone = useDeviceDataStore((s) => s.deviceTimezone);
  const setDeviceTimezone = useDeviceDataStore((s) => s.setDeviceTimezone);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let live = true;
    bridge
      .listenEvent('ota-progress', (event) => {
        const p = event.payload as { deviceId?: unknown; payload?: unknown } | null;
        if (!p || typeof p.deviceId !== 'string') return;
        const id = p.deviceId;
        const payload = typeof p.payload === 'string' ? p.payload : '';
        useDeviceDataStore.getState().setOtaProgressByDevice((m) => ({ ...m, [id]: payload }));
      })
      .then(
        (stop) => {
          if (live) unlisten = stop;
          else void stop();
        },
        (e: unknown) => console.warn(`[ota] could not subscribe to progress: ${errorText(e)}`),
      );
    return () => {
      live = false;
      void unlisten?.();
    };
  }, []);

  return { ...state, deviceTimezone, setDeviceTimezone, ...actions };
}

export type FirmwareActionsState = ReturnType<typeof useFirmwareActions>;
