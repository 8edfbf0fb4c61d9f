// The routes reach cloud devices through the list the provider last loaded.

import { useEffect } from 'react';

import { setCloudDeviceList } from '../routes';
import { useCloudDevices } from './useCloudDevices';

/** Keeps the routes' view of the cloud device list current. */
export function useCloudDeviceList(): void {
  const { cloudDevices: list } = useCloudDevices();
  useEffect(() => {
    setCloudDeviceList(list ?? []);
  }, [list]);
}
