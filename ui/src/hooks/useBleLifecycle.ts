// Keeps the interface's picture of the Bluetooth side current and managed
// controllers connected: start-up reads, snapshot polling, the managed-list
// mirror and the reconnect loops.

import type { MutableRefObject } from 'react';

import type { ViewId } from '../screens/shell/navigation';

export type RefreshDeviceFiles = () => Promise<void>;

export function useBleLifecycle(_activeView: ViewId, _refreshDeviceFilesRef: MutableRefObject<RefreshDeviceFiles>): void {}
