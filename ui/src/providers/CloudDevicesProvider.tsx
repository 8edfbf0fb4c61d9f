// The account's hardware tokens and registered devices, read whenever a
// session begins.

import { useEffect, useState, type ReactNode } from 'react';

import { bridge } from '../bridge';
import { useControllerValue } from '../hooks/useControllerValue';
import { cloudDevicesContext, type CloudDevicesValue } from '../hooks/useCloudDevices';
import { createCloudDevicesController } from '../interface-cloud/devices-controller';
import { protectedRecords } from '../stores';
import { useCloudSession } from './CloudSessionProvider';

export function CloudDevicesProvider({ children }: { children: ReactNode }) {
  const { session } = useCloudSession();
  const [controller] = useState(() => createCloudDevicesController({ bridge, records: protectedRecords }));
  useEffect(() => controller.sessionChanged(session), [controller, session]);
  const value: CloudDevicesValue = useControllerValue(controller, ['sessionChanged']);
  return <cloudDevicesContext.Context.Provider value={value}>{children}</cloudDevicesContext.Context.Provider>;
}
