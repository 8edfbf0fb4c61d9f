// The shared contexts whose content their screens bring later: each provider
// holds an empty value for now, and each hook already refuses to run outside.

import type { ReactNode } from 'react';

import { requiredContext } from '../hooks/context';

type Empty = Record<string, never>;
const EMPTY: Empty = Object.freeze({}) as Empty;

const cloudFiles = requiredContext<Empty>('useCloudFiles must be used within CloudFilesProvider');
const cloudAudio = requiredContext<Empty>('useCloudAudio must be used within CloudAudioProvider');

export const useCloudFiles = cloudFiles.use;
export const useCloudAudio = cloudAudio.use;

export function CloudFilesProvider({ children }: { children: ReactNode }) {
  return <cloudFiles.Context.Provider value={EMPTY}>{children}</cloudFiles.Context.Provider>;
}

export function CloudAudioProvider({ children }: { children: ReactNode }) {
  return <cloudAudio.Context.Provider value={EMPTY}>{children}</cloudAudio.Context.Provider>;
}
