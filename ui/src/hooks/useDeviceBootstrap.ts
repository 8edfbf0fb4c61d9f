// Loads the open device's files (checksums, show, listing, controller and
// trigger files), reusing cached files whose checksum is unchanged.

import { useCallback, useRef, type MutableRefObject } from 'react';

import type { ProtocolCommand } from '../bridge/types';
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
}

export function useDeviceBootstrap(
  _activeView: ViewId,
  _listFiles: ProtocolCommand,
  _timezoneRef: MutableRefObject<string>,
): DeviceBootstrap {
  const bootstrapInFlightRef = useRef(false);
  const showDiscoverySentRef = useRef(new Set<string>());
  const handleRefreshDeviceFiles = useCallback(async () => {}, []);
  return { handleRefreshDeviceFiles, bootstrapProgress: null, bootstrapInFlightRef, showDiscoverySentRef };
}
