// Loads the open device's data over the network route.

import type { MutableRefObject } from 'react';

import type { ViewId } from '../screens/shell/navigation';

export function useLanLoadGate(_activeView: ViewId, _timezoneRef: MutableRefObject<string>): { lanLoading: boolean } {
  return { lanLoading: false };
}
