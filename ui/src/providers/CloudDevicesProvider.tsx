// The user's cloud devices, loaded on demand with the session's token.

import { useCallback, useMemo, useState, type ReactNode } from 'react';

import { bridge } from '../bridge';
import { errorText } from '../bridge/invoke';
import type { RegisteredDevice } from '../bridge/types';
import { cloudDevicesContext } from '../hooks/useCloudDevices';
import { useCloudSession } from './CloudSessionProvider';

export function CloudDevicesProvider({ children }: { children: ReactNode }) {
  const { session } = useCloudSession();
  const [devices, setDevices] = useState<RegisteredDevice[]>([]);
  const [loading, setLoading] = useState(false);
  const token = session?.accessToken ?? null;
  const loadCloudDevices = useCallback(async () => {
    if (!token) return;
    setLoading(true);
    try {
      setDevices(await bridge.cloudListDevices(token));
    } catch (e) {
      console.error('[cloud] listing devices failed:', errorText(e));
    } finally {
      setLoading(false);
    }
  }, [token]);
  const value = useMemo(
    () => ({ cloudDevices: devices, cloudDevicesLoading: loading, loadCloudDevices }),
    [devices, loading, loadCloudDevices],
  );
  return <cloudDevicesContext.Context.Provider value={value}>{children}</cloudDevicesContext.Context.Provider>;
}
