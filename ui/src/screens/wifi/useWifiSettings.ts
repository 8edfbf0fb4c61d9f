// The WiFi tab's state and operations for the open device: while the screen
// is mounted its watchers file the devices' WiFi replies from every new
// snapshot into the store.

import { useMemo } from 'react';

import type { JsonObject } from '../../bridge/types';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useEveryChange } from '../../hooks/useEveryChange';
import { useBleStore, useDeviceDataStore } from '../../stores';
import { pageTabEnv } from '../page-tab-env';
import { createWifiMarks, fileWifiReplies, wifiOperations, type WifiStatus } from './wifi-settings';

const useWifiMarks = createWifiMarks();

export function useWifiSettings() {
  const gate = useDeviceControlGate();
  const deviceId = gate.timelineDeviceId;
  useEveryChange(
    useBleStore,
    (s) => s.scanSnapshot,
    (snapshot) => {
      const answered = fileWifiReplies(snapshot, useDeviceDataStore);
      const marks = useWifiMarks.getState();
      if (marks.gettingWifiStatusDeviceId && answered.includes(marks.gettingWifiStatusDeviceId)) {
        marks.setGettingWifiStatusDeviceId(null);
      }
    },
  );

  const activeWifiInfo = useDeviceDataStore((s): JsonObject | null =>
    deviceId ? (s.wifiByDevice[deviceId] ?? null) : null,
  );
  const activeWifiStatus = useDeviceDataStore((s) =>
    deviceId ? ((s.wifiStatusByDevice[deviceId] as unknown as WifiStatus | undefined) ?? null) : null,
  );
  const scanResults = useDeviceDataStore((s) => (deviceId ? s.wifiScanResultsByDevice[deviceId] : undefined));
  const connectResult = useDeviceDataStore((s) => (deviceId ? s.wifiConnectResultByDevice[deviceId] : undefined));
  const marks = useWifiMarks();
  const operations = useMemo(() => wifiOperations(pageTabEnv, useWifiMarks), []);
  return {
    deviceId,
    canControlTimelineDevice: gate.canControlTimelineDevice,
    timelineDeviceActiveCommand: gate.timelineDeviceActiveCommand,
    activeWifiInfo,
    activeWifiStatus,
    scanResults,
    connectResult,
    savingWifiDeviceId: marks.savingWifiDeviceId,
    scanningWifiDeviceId: marks.scanningWifiDeviceId,
    gettingWifiStatusDeviceId: marks.gettingWifiStatusDeviceId,
    unreadWifiStatusDeviceId: marks.unreadWifiStatusDeviceId,
    ...operations,
  };
}

export type WifiSettings = ReturnType<typeof useWifiSettings>;
