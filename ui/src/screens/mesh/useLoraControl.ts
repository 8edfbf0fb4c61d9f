// The LoRa Mesh tab's operations for the open device and, while the tab is
// mounted, the watchers that file the devices' LoRa replies from every new
// snapshot into the store.

import { useMemo, useRef } from 'react';

import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useEveryChange } from '../../hooks/useEveryChange';
import { useBleStore, useDeviceDataStore } from '../../stores';
import { pageTabEnv } from '../page-tab-env';
import { fileLoraReplies, loraOperations } from './lora-operations';

export function useLoraControl() {
  const gate = useDeviceControlGate();
  const isBleRouteRef = useRef(gate.isBleRoute);
  isBleRouteRef.current = gate.isBleRoute;
  // The node the remote requests last asked; their replies are filed under it.
  const remoteNodeRef = useRef(0);
  useEveryChange(
    useBleStore,
    (s) => s.scanSnapshot,
    (snapshot) => fileLoraReplies(snapshot, useDeviceDataStore, remoteNodeRef.current),
  );

  const operations = useMemo(
    () =>
      loraOperations(pageTabEnv, {
        isBleRoute: () => isBleRouteRef.current,
        setRemoteNode: (node) => {
          remoteNodeRef.current = node;
        },
      }),
    [],
  );
  return {
    ...operations,
    canControlTimelineDevice: gate.canControlTimelineDevice,
    timelineDeviceActiveCommand: gate.timelineDeviceActiveCommand,
  };
}

export type LoraControl = ReturnType<typeof useLoraControl>;
