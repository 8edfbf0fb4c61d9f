// What more than one of the Show Editor's sections reads of the stores about
// the open device, each through its own selector.

import { useShowEditor } from '../../hooks/useShowEditor';
import { useDeviceDataStore } from '../../stores';

/** Whether the open device's show is being sent to it. */
export function useSavingShow(): boolean {
  return useShowEditor((s) => s.timelineDeviceId !== null && s.savingShowDeviceId === s.timelineDeviceId);
}

/** The open device's controller record, or null while it is unread. */
export function useOpenController(): unknown {
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  return useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined)) ?? null;
}
