// The user's cloud devices as hooks and screens read them; CloudDevicesProvider
// loads them on demand with the session's token.

import type { RegisteredDevice } from '../bridge/types';
import { requiredContext } from './context';

export interface CloudDevicesValue {
  cloudDevices: RegisteredDevice[];
  cloudDevicesLoading: boolean;
  loadCloudDevices(): Promise<void>;
}

export const cloudDevicesContext = requiredContext<CloudDevicesValue>('useCloudDevices must be used within CloudDevicesProvider');
export const useCloudDevices = cloudDevicesContext.use;
