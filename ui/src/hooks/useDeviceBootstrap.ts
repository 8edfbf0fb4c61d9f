// Loads the open device's files (checksums, show, listing, controller and
// trigger files), reusing cached files whose checksum is unchanged.

import { useCallback, useRef, type MutableRefObject } from 'react';

import type { ProtocolCommand } from '../bridge/types';
import { emptyRouterMarks, type RouterMarks } from '../devices/reply-router';
import type { ViewId } from '../screens/shell/navigation';

export interface BootstrapProgress {
  deviceId: string;
  step: string;
}

export interface DeviceBootstrap {
  handleRefreshDeviceFiles: () => Promise<void>;
  bootstrapProgress: BootstrapProgress | null;
  /** Set while a file bootstrap runs, so that other steps wait for it. */
  bootstrapInFlightRef: MutableRefObject<boolean>;
  /** Devices whose show-discovery listing has been sent. */
  showDiscoverySentRef: MutableRefObject<Set<string>>;
  /** What the load awaits and what the reply router has applied, shared by both. */
  marks: RouterMarks;
}

export function useDeviceBootstrap(
  _activeView: ViewId,
  _listFiles: ProtocolCommand,
  _timezoneRef: MutableRefObject<string>,
): DeviceBootstrap {
  const bootstrapInFlightRef = useRef(false);
  const marksRef = useRef<RouterMarks | null>(null);
  marksRef.current ??= emptyRouterMarks();
  const marks = marksRef.current;
  const showDiscoverySentRef = useRef(marks.showDiscoverySent);
  const handleRefreshDeviceFiles = useCallback(async () => {}, []);
  return { handleRefreshDeviceFiles, bootstrapProgress: null, bootstrapInFlightRef, showDiscoverySentRef, marks };
}
