// The one road from a screen to the device open in the workspace: each
// operation takes the device's route at the moment it runs.

import { useMemo } from 'react';

import { operationsFor, routes, type DeviceOperations } from '../routes';
import { useCloudDeviceList } from './useCloudDeviceList';
import { useShowEditor } from './useShowEditor';

/** The operations on the device open in the workspace, over its current route. */
export function useDeviceOperations(): DeviceOperations & { deviceId: string | null } {
  useCloudDeviceList();
  const { timelineDeviceId } = useShowEditor();
  return useMemo(
    () => ({ deviceId: timelineDeviceId, ...operationsFor(routes.operations, timelineDeviceId) }),
    [timelineDeviceId],
  );
}
