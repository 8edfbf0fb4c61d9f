// The account's hardware tokens and registered devices as hooks and screens
// read them; CloudDevicesProvider reads them whenever a session begins.

import type { CloudDevicesOperations, CloudDevicesState } from '../interface-cloud/devices-controller';
import { requiredContext } from './context';

export type CloudDevicesValue = CloudDevicesState & CloudDevicesOperations;

export const cloudDevicesContext = requiredContext<CloudDevicesValue>(
  'useCloudDevices must be used within CloudDevicesProvider',
);
export const useCloudDevices = cloudDevicesContext.use;
