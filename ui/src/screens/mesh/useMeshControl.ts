// The device-mesh operations for the page: texts go out over the device's
// Bluetooth link, the answered snapshot is stored, and the configuration and
// the slaves' answers are kept per device in the store.

import { useMemo } from 'react';

import { replyPayload } from '../../bridge/replies';
import type { JsonValue } from '../../bridge/types';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useDeviceDataStore } from '../../stores';
import { pageTabEnv } from '../page-tab-env';
import { sendAndStore } from '../tab-env';
import { meshOperations, type MeshSlave } from './mesh-operations';
import type { MeshConfig } from './mesh-rules';

const data = () => useDeviceDataStore.getState();

/** The mesh operations of the page, on its Bluetooth link and stores. */
export const pageMeshOperations = meshOperations({
  async send(deviceId, text, command) {
    return replyPayload(await sendAndStore(pageTabEnv, deviceId, text), deviceId, command, true);
  },
  storeConfig(deviceId, config) {
    data().setMeshConfigByDevice((m) => ({ ...m, [deviceId]: config as unknown as JsonValue }));
  },
  storeSlave(deviceId, slaveId, slave) {
    data().setMeshSlavesByDevice((m) => ({
      ...m,
      [deviceId]: { ...slavesOf(m[deviceId]), [String(slaveId)]: slave } as unknown as JsonValue,
    }));
  },
});

/** The stored slaves of a device: slave id → its answer. */
export function slavesOf(value: JsonValue | undefined): Record<string, MeshSlave> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as unknown as Record<string, MeshSlave>)
    : {};
}

/** The stored mesh configuration of a device; none when it gave none, undefined before a read. */
export const meshConfigOf = (value: JsonValue | undefined): MeshConfig | null | undefined =>
  value as unknown as MeshConfig | null | undefined;

export function useMeshControl() {
  const gate = useDeviceControlGate();
  const meshConfigByDevice = useDeviceDataStore((s) => s.meshConfigByDevice);
  const meshSlavesByDevice = useDeviceDataStore((s) => s.meshSlavesByDevice);
  return useMemo(
    () => ({
      ...pageMeshOperations,
      meshConfigByDevice,
      meshSlavesByDevice,
      canControlTimelineDevice: gate.canControlTimelineDevice,
      timelineDeviceActiveCommand: gate.timelineDeviceActiveCommand,
    }),
    [meshConfigByDevice, meshSlavesByDevice, gate.canControlTimelineDevice, gate.timelineDeviceActiveCommand],
  );
}

export type MeshControl = ReturnType<typeof useMeshControl>;
