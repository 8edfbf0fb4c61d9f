// Whether the device open in the workspace takes commands now.

import { activeCommand, bleLinkReady } from '../devices/device-reads';
import { useBleStore, useRouteStore } from '../stores';
import { routeOf } from '../stores/routes';
import { useShowEditor } from './useShowEditor';

/** Whether the open device can take commands now, and what it is still answering. */
export function useDeviceControlGate() {
  const { timelineDeviceId } = useShowEditor();
  const entry = useBleStore(
    (s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === timelineDeviceId) ?? null,
  );
  const route = useRouteStore((s) => routeOf(s.routeByDevice, timelineDeviceId));
  const health = useRouteStore((s) => (timelineDeviceId ? s.statusByDevice[timelineDeviceId]?.health : undefined));
  const bleReady = bleLinkReady(entry);
  const isBleRoute = route === 'ble';
  return {
    timelineDeviceId,
    timelineTargetDevice: entry,
    route,
    isBleRoute,
    bleReady,
    canControlTimelineDevice: isBleRoute ? bleReady : health === 'connected',
    timelineDeviceActiveCommand: activeCommand(entry),
  };
}
