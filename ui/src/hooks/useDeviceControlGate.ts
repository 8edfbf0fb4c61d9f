// Whether the device open in the workspace takes commands now.

import { activeCommand, bleLinkReady, canControl } from '../devices/device-reads';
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
  const status = useRouteStore((s) => (timelineDeviceId ? s.statusByDevice[timelineDeviceId] : undefined));
  return {
    timelineDeviceId,
    timelineTargetDevice: entry,
    route,
    isBleRoute: route === 'ble',
    bleReady: bleLinkReady(entry),
    canControlTimelineDevice: canControl(route, entry, status),
    timelineDeviceActiveCommand: activeCommand(entry),
  };
}
