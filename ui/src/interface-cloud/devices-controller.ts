// The account's hardware tokens and registered devices: the state of
// CloudDevicesProvider and its operations over the injected cloud commands.
// No operation throws: failures end in `cloudTokenError` or
// `cloudDevicesError` (a failing detail read only ends its loading mark).

import { createStore, type StoreApi } from 'zustand/vanilla';

import { errorText } from '../bridge/invoke';
import type { DeviceDetail, HardwareTokenInfo, NewHardwareToken, RegisteredDevice } from '../bridge/types';
import {
  loadStoredHardwareToken,
  saveHardwareToken,
  type CloudSession,
  type SessionRecords,
  type StoredHardwareToken,
} from './session-storage';

export interface CloudDevicesState {
  cloudHardwareTokensLoading: boolean;
  cloudNewToken: StoredHardwareToken | null;
  cloudTokenLabelInput: string;
  cloudTokenBusy: boolean;
  cloudTokenError: string | null;
  cloudDevices: RegisteredDevice[] | null;
  cloudDevicesLoading: boolean;
  cloudDevicesBusy: boolean;
  cloudDevicesError: string | null;
  lastRegisteredDeviceId: string | null;
  expandedCloudDeviceId: string | null;
  cloudDeviceDetails: Readonly<Record<string, DeviceDetail>>;
  cloudDeviceDetailLoading: string | null;
}

export interface CloudDevicesOperations {
  setCloudNewToken(token: StoredHardwareToken | null): void;
  setCloudTokenLabelInput(text: string): void;
  setCloudTokenError(text: string | null): void;
  setCloudDevices(devices: RegisteredDevice[] | null): void;
  setCloudDevicesBusy(busy: boolean): void;
  setCloudDevicesError(text: string | null): void;
  setLastRegisteredDeviceId(id: string | null): void;
  loadHardwareTokens(accessToken: string): Promise<void>;
  loadCloudDevices(accessToken: string): Promise<void>;
  handleGenerateHardwareToken(label: string): Promise<void>;
  handleDeleteHardwareToken(tokenId: string): Promise<void>;
  handleDeleteCloudDevice(deviceId: string): Promise<void>;
  handleToggleCloudDeviceDetail(deviceId: string): Promise<void>;
  clearCloudDevices(): void;
}

/** The cloud commands the account resources use. */
export interface CloudDevicesBridge {
  cloudHardwareListTokens(accessToken: string): Promise<HardwareTokenInfo[]>;
  cloudHardwareCreateToken(label: string, accessToken: string): Promise<NewHardwareToken>;
  cloudHardwareRevokeToken(tokenId: string, accessToken: string): Promise<void>;
  cloudListDevices(accessToken: string): Promise<RegisteredDevice[]>;
  cloudDeleteDevice(deviceId: string, accessToken: string): Promise<void>;
  cloudGetDevice(deviceId: string, accessToken: string): Promise<DeviceDetail>;
}

export interface CloudDevicesController extends CloudDevicesOperations {
  store: StoreApi<CloudDevicesState>;
  /** The session changed: a present one reads the tokens and the devices. */
  sessionChanged(session: CloudSession | null): void;
}

export function createCloudDevicesController(deps: {
  bridge: CloudDevicesBridge;
  records: SessionRecords;
}): CloudDevicesController {
  const { bridge, records } = deps;
  const store = createStore<CloudDevicesState>(() => ({
    cloudHardwareTokensLoading: false,
    cloudNewToken: loadStoredHardwareToken(records),
    cloudTokenLabelInput: '',
    cloudTokenBusy: false,
    cloudTokenError: null,
    cloudDevices: null,
    cloudDevicesLoading: false,
    cloudDevicesBusy: false,
    cloudDevicesError: null,
    lastRegisteredDeviceId: null,
    expandedCloudDeviceId: null,
    cloudDeviceDetails: {},
    cloudDeviceDetailLoading: null,
  }));
  const get = () => store.getState();
  const set = (patch: Partial<CloudDevicesState>) => store.setState(patch);
  let session: CloudSession | null = null;

  function forgetStoredToken(): void {
    saveHardwareToken(records, null);
    set({ cloudNewToken: null });
  }

  async function loadHardwareTokens(accessToken: string): Promise<void> {
    set({ cloudHardwareTokensLoading: true, cloudTokenError: null });
    try {
      const listed = await bridge.cloudHardwareListTokens(accessToken);
      const stored = loadStoredHardwareToken(records);
      if (stored && !listed.some((t) => t.token_id === stored.token_id)) forgetStoredToken();
    } catch (e) {
      set({ cloudTokenError: errorText(e) });
    } finally {
      set({ cloudHardwareTokensLoading: false });
    }
  }

  async function loadCloudDevices(accessToken: string): Promise<void> {
    set({ cloudDevicesLoading: true, cloudDevicesError: null });
    try {
      set({ cloudDevices: await bridge.cloudListDevices(accessToken) });
    } catch (e) {
      set({ cloudDevicesError: errorText(e) });
    } finally {
      set({ cloudDevicesLoading: false });
    }
  }

  return {
    store,
    sessionChanged(next) {
      session = next;
      if (!next) return;
      void loadHardwareTokens(next.accessToken);
      void loadCloudDevices(next.accessToken);
    },
    setCloudNewToken: (cloudNewToken) => set({ cloudNewToken }),
    setCloudTokenLabelInput: (cloudTokenLabelInput) => set({ cloudTokenLabelInput }),
    setCloudTokenError: (cloudTokenError) => set({ cloudTokenError }),
    setCloudDevices: (cloudDevices) => set({ cloudDevices }),
    setCloudDevicesBusy: (cloudDevicesBusy) => set({ cloudDevicesBusy }),
    setCloudDevicesError: (cloudDevicesError) => set({ cloudDevicesError }),
    setLastRegisteredDeviceId: (lastRegisteredDeviceId) => set({ lastRegisteredDeviceId }),
    loadHardwareTokens,
    loadCloudDevices,

    async handleGenerateHardwareToken(label) {
      const current = session;
      if (!current || get().cloudTokenBusy) return;
      const name = label.trim() || 'Device';
      set({ cloudTokenBusy: true, cloudTokenError: null, cloudNewToken: null });
      try {
        const { token_id, token, label: given } = await bridge.cloudHardwareCreateToken(name, current.accessToken);
        const created: StoredHardwareToken = { token_id, token, label: given };
        set({ cloudNewToken: created });
        saveHardwareToken(records, created);
        set({ cloudTokenLabelInput: '' });
        await loadHardwareTokens(current.accessToken);
      } catch (e) {
        set({ cloudTokenError: errorText(e) });
      } finally {
        set({ cloudTokenBusy: false });
      }
    },

    async handleDeleteHardwareToken(tokenId) {
      const current = session;
      if (!current) return;
      set({ cloudTokenError: null });
      try {
        await bridge.cloudHardwareRevokeToken(tokenId, current.accessToken);
        // Whichever token went, the one shown as newest is no longer trusted to be live.
        forgetStoredToken();
        await loadHardwareTokens(current.accessToken);
      } catch (e) {
        set({ cloudTokenError: errorText(e) });
      }
    },

    async handleDeleteCloudDevice(deviceId) {
      const current = session;
      if (!current) return;
      set({ cloudDevicesBusy: true, cloudDevicesError: null });
      try {
        await bridge.cloudDeleteDevice(deviceId, current.accessToken);
        await loadCloudDevices(current.accessToken);
      } catch (e) {
        set({ cloudDevicesError: errorText(e) });
      } finally {
        set({ cloudDevicesBusy: false });
      }
    },

    async handleToggleCloudDeviceDetail(deviceId) {
      if (get().expandedCloudDeviceId === deviceId) {
        set({ expandedCloudDeviceId: null });
        return;
      }
      set({ expandedCloudDeviceId: deviceId });
      const current = session;
      const { cloudDeviceDetails, cloudDeviceDetailLoading } = get();
      if (Object.hasOwn(cloudDeviceDetails, deviceId) || cloudDeviceDetailLoading === deviceId || !current) return;
      set({ cloudDeviceDetailLoading: deviceId });
      try {
        const detail = await bridge.cloudGetDevice(deviceId, current.accessToken);
        set({ cloudDeviceDetails: { ...get().cloudDeviceDetails, [deviceId]: detail } });
      } catch {
        // Opening the device again retries.
      } finally {
        set({ cloudDeviceDetailLoading: null });
      }
    },

    clearCloudDevices() {
      set({
        cloudNewToken: null,
        cloudTokenError: null,
        cloudDevices: null,
        cloudDevicesError: null,
        lastRegisteredDeviceId: null,
        expandedCloudDeviceId: null,
        cloudDeviceDetails: {},
      });
      saveHardwareToken(records, null);
    },
  };
}
