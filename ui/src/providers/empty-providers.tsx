// The shared contexts whose content their screens bring later: each provider
// holds an empty value for now (the ambient browser only the mark of its
// storage refresh), and each hook already refuses to run outside.

import { useMemo, useState, type ReactNode } from 'react';

import { requiredContext } from '../hooks/context';

type Empty = Record<string, never>;
const EMPTY: Empty = Object.freeze({}) as Empty;

const cloudFiles = requiredContext<Empty>('useCloudFiles must be used within CloudFilesProvider');
/** The ambient browser's shared state: the device whose storage is being re-read, if any. */
export interface AmbientBrowserValue {
  ambientStorageRefreshDeviceId: string | null;
  setAmbientStorageRefreshDeviceId: (deviceId: string | null) => void;
}

const ambientBrowser = requiredContext<AmbientBrowserValue>('useAmbientBrowser must be used within an AmbientBrowserProvider');
const cloudAudio = requiredContext<Empty>('useCloudAudio must be used within CloudAudioProvider');

export const useCloudFiles = cloudFiles.use;
export const useAmbientBrowser = ambientBrowser.use;
export const useCloudAudio = cloudAudio.use;

export function CloudFilesProvider({ children }: { children: ReactNode }) {
  return <cloudFiles.Context.Provider value={EMPTY}>{children}</cloudFiles.Context.Provider>;
}

export function AmbientBrowserProvider({ children }: { children: ReactNode }) {
  const [ambientStorageRefreshDeviceId, setAmbientStorageRefreshDeviceId] = useState<string | null>(null);
  const value = useMemo(
    () => ({ ambientStorageRefreshDeviceId, setAmbientStorageRefreshDeviceId }),
    [ambientStorageRefreshDeviceId],
  );
  return <ambientBrowser.Context.Provider value={value}>{children}</ambientBrowser.Context.Provider>;
}

export function CloudAudioProvider({ children }: { children: ReactNode }) {
  return <cloudAudio.Context.Provider value={EMPTY}>{children}</cloudAudio.Context.Provider>;
}
