// The latest firmware version of a hardware variant, from the page's one
// cache of the cloud's answers; a late answer for a variant no longer asked
// for is dropped.

import { useEffect, useState } from 'react';

import { bridge } from '../bridge';
import { createLatestFirmwareCache, followLatestFirmware } from '../devices/firmware-latest';

export const latestFirmwareCache = createLatestFirmwareCache((variant) => bridge.cloudGetFirmwareLatest(variant));

export function useLatestFirmware(variant: string | null): string | null {
  const [latest, setLatest] = useState<string | null>(null);
  useEffect(() => {
    const follower = followLatestFirmware(latestFirmwareCache, setLatest);
    follower.follow(variant);
    return () => follower.stop();
  }, [variant]);
  return latest;
}
