// The shared context whose content its screens bring later: the provider
// holds an empty value for now, and the hook already refuses to run outside.

import type { ReactNode } from 'react';

import { requiredContext } from '../hooks/context';

type Empty = Record<string, never>;
const EMPTY: Empty = Object.freeze({}) as Empty;

const ambientBrowser = requiredContext<Empty>('useAmbientBrowser must be used within an AmbientBrowserProvider');

export const useAmbientBrowser = ambientBrowser.use;

export function AmbientBrowserProvider({ children }: { children: ReactNode }) {
  return <ambientBrowser.Context.Provider value={EMPTY}>{children}</ambientBrowser.Context.Provider>;
}
