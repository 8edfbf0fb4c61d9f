// The account's stored files under "mp3s/" and "configs/": the state of
// CloudFilesProvider and its operations over the injected cloud commands.

import { createStore, type StoreApi } from 'zustand/vanilla';

import { errorText } from '../bridge/invoke';
import type { CloudFileInfo } from '../bridge/types';
import type { CloudSession } from './session-storage';

export const AUDIO_PREFIX = 'mp3s/';
export const CONFIG_PREFIX = 'configs/';

/** A stored file's or a public entry's shown name: what follows its last "/". */
export const shownName = (key: string) => key.slice(key.lastIndexOf('/') + 1);

export type CloudFilesKind = 'audio' | string;

export interface CloudFilesState {
  cloudAudioFiles: CloudFileInfo[] | null;
  cloudConfigFiles: CloudFileInfo[] | null;
  cloudFilesLoading: boolean;
  cloudFilesError: string | null;
  cloudAccountAllFiles: CloudFileInfo[] | null;
  cloudAccountFilesLoading: boolean;
  cloudUploadBusy: boolean;
}

export interface CloudFilesOperations {
  loadCloudFiles(kind: CloudFilesKind, accessToken: string): Promise<void>;
  loadAccountStorageFiles(accessToken: string): Promise<void>;
  handleCloudDownloadFile(key: string): Promise<void>;
  clearCloudFiles(): void;
  setCloudFilesError(text: string | null): void;
  setCloudUploadBusy(busy: boolean): void;
}

export interface CloudFilesBridge {
  cloudListFiles(prefix: string, accessToken: string): Promise<CloudFileInfo[]>;
  cloudGetDownloadUrl(key: string, accessToken: string): Promise<string>;
  cloudDownloadFileToDisk(downloadUrl: string, defaultName: string): Promise<boolean>;
}

export interface CloudFilesController extends CloudFilesOperations {
  store: StoreApi<CloudFilesState>;
  /** The session changed: a present one reads the personal audio list. */
  sessionChanged(session: CloudSession | null): void;
}

export function createCloudFilesController(deps: { bridge: CloudFilesBridge }): CloudFilesController {
  const { bridge } = deps;
  const store = createStore<CloudFilesState>(() => ({
    cloudAudioFiles: null,
    cloudConfigFiles: null,
    cloudFilesLoading: false,
    cloudFilesError: null,
    cloudAccountAllFiles: null,
    cloudAccountFilesLoading: false,
    cloudUploadBusy: false,
  }));
  const set = (patch: Partial<CloudFilesState>) => store.setState(patch);
  let session: CloudSession | null = null;

  async function loadCloudFiles(kind: CloudFilesKind, accessToken: string): Promise<void> {
    set({ cloudFilesLoading: true, cloudFilesError: null });
    try {
      if (kind === 'audio') set({ cloudAudioFiles: await bridge.cloudListFiles(AUDIO_PREFIX, accessToken) });
      else set({ cloudConfigFiles: await bridge.cloudListFiles(CONFIG_PREFIX, accessToken) });
    } catch (e) {
      set({ cloudFilesError: errorText(e) });
    } finally {
      set({ cloudFilesLoading: false });
    }
  }

  return {
    store,
    sessionChanged(next) {
      session = next;
      if (next) void loadCloudFiles('audio', next.accessToken);
    },
    loadCloudFiles,
    async loadAccountStorageFiles(accessToken) {
      set({ cloudAccountFilesLoading: true });
      try {
        const [audio, configs] = await Promise.all([
          bridge.cloudListFiles(AUDIO_PREFIX, accessToken),
          bridge.cloudListFiles(CONFIG_PREFIX, accessToken),
        ]);
        set({ cloudAccountAllFiles: [...audio, ...configs] });
      } catch {
        // The combined list keeps what it held.
      } finally {
        set({ cloudAccountFilesLoading: false });
      }
    },
    async handleCloudDownloadFile(key) {
      const current = session;
      if (!current) return;
      set({ cloudFilesError: null });
      try {
        const url = await bridge.cloudGetDownloadUrl(key, current.accessToken);
        await bridge.cloudDownloadFileToDisk(url, shownName(key));
      } catch (e) {
        set({ cloudFilesError: errorText(e) });
      }
    },
    clearCloudFiles: () =>
      set({ cloudAudioFiles: null, cloudConfigFiles: null, cloudAccountAllFiles: null, cloudFilesError: null }),
    setCloudFilesError: (cloudFilesError) => set({ cloudFilesError }),
    setCloudUploadBusy: (cloudUploadBusy) => set({ cloudUploadBusy }),
  };
}
