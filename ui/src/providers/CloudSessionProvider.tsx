// The signed-in cloud session, read once when the provider starts.

import { useCallback, useMemo, useState, type ReactNode } from 'react';

import { loadCloudSession, saveCloudSession, type CloudSession } from '../interface-cloud/session-storage';
import { protectedRecords } from '../stores';
import { requiredContext } from '../hooks/context';

export interface CloudSessionValue {
  session: CloudSession | null;
  setSession(session: CloudSession | null): void;
}

const cloudSession = requiredContext<CloudSessionValue>('useCloudSession must be used inside <CloudSessionProvider>');
export const useCloudSession = cloudSession.use;

export function CloudSessionProvider({ children }: { children: ReactNode }) {
  const [session, setState] = useState(() => loadCloudSession(protectedRecords, Date.now));
  const setSession = useCallback((next: CloudSession | null) => {
    setState(next);
    saveCloudSession(protectedRecords, next);
  }, []);
  const value = useMemo(() => ({ session, setSession }), [session, setSession]);
  return <cloudSession.Context.Provider value={value}>{children}</cloudSession.Context.Provider>;
}
