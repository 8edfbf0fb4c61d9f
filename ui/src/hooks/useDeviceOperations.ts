// The one road from a screen to the device open in the workspace.

import { useMemo } from 'react';

import { operationsFor, routes, type DeviceOperations } from '../routes';
import { useRouteStore } from '../stores';
import { isLanRoute, routeOf, type RouteId } from '../stores/routes';
import { useCloudDeviceList } from './useCloudDeviceList';
import { useShowEditor } from './useShowEditor';

/** The operations on the device open in the workspace, over its current route. */
export function useDeviceOperations(): DeviceOperations & { deviceId: string | null; route: RouteId; isLan: boolean } {
  useCloudDeviceList();
  const { timelineDeviceId } = useShowEditor();
  const route = useRouteStore((s) => routeOf(s.routeByDevice, timelineDeviceId));
  return useMemo(
    () => ({
      deviceId: timelineDeviceId,
      route,
      isLan: isLanRoute(route),
      ...operationsFor(routes.operations, timelineDeviceId),
    }),
    [timelineDeviceId, route],
  );
}
