// The ambient browser's shared context, whose content its screens bring
// later: for now it holds only the mark of its storage refresh, and its hook
// already refuses to run outside.

import { useMemo, useState, type ReactNode } from 'react';

import { requiredContext } from '../hooks/context';

/** The ambient browser's shared state: the device whose storage is being re-read, if any. */
export interface AmbientBrowserValue {
  ambientStorageRefreshDeviceId: string | null;
  setAmbientStorageRefreshDeviceId: (deviceId: string | null) => void;
}

const ambientBrowser = requiredContext<AmbientBrowserValue>('useAmbientBrowser must be used within an AmbientBrowserProvider');

export const useAmbientBrowser = ambientBrowser.use;

export function AmbientBrowserProvider({ children }: { children: ReactNode }) {
  const [ambientStorageRefreshDeviceId, setAmbientStorageRefreshDeviceId] = useState<string | null>(null);
  const value = useMemo(
    () => ({ ambientStorageRefreshDeviceId, setAmbientStorageRefreshDeviceId }),
    [ambientStorageRefreshDeviceId],
  );
  return <ambientBrowser.Context.Provider value={value}>{children}</ambientBrowser.Context.Provider>;
}
