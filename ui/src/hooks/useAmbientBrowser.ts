// The audio browser's shared holders, one set for the whole window: the
// three ids whose change re-renders (storage read, audio-state read,
// preview), the live-audio queue, the folder cache, the parked browse and
// the LIST_FILES payload already taken. AmbientBrowserProvider holds them.

import type { Dispatch, MutableRefObject, SetStateAction } from 'react';

import type { PendingBrowse } from '../audio/browse';
import type { QueuedAudioCommand } from '../audio/queue';
import type { FileEntry } from '../bridge/device-replies';
import { requiredContext } from './context';

type IdState = [string | null, Dispatch<SetStateAction<string | null>>];

export interface AmbientBrowserContext {
  ambientStorageRefreshDeviceId: string | null;
  setAmbientStorageRefreshDeviceId: IdState[1];
  ambientAudioRefreshDeviceId: string | null;
  setAmbientAudioRefreshDeviceId: IdState[1];
  ambientPreviewDeviceId: string | null;
  setAmbientPreviewDeviceId: IdState[1];
  ambientCommandQueueRef: MutableRefObject<Promise<void>>;
  ambientInFlightRef: MutableRefObject<Set<string>>;
  ambientPendingRef: MutableRefObject<Map<string, QueuedAudioCommand>>;
  /** "{deviceId}:{storage}:{path}" → the folder's entries; the reply router fills it too. */
  ambientFileCacheRef: MutableRefObject<Record<string, FileEntry[]>>;
  ambientBootstrapInFlightRef: MutableRefObject<boolean>;
  pendingBrowserFetchRef: MutableRefObject<PendingBrowse | null>;
  /** Per device: the LIST_FILES payload already taken from the snapshot. */
  browserProcessedPayloadRef: MutableRefObject<Record<string, string>>;
}

export const ambientBrowserContext = requiredContext<AmbientBrowserContext>(
  'useAmbientBrowser must be used within an AmbientBrowserProvider',
);

export const useAmbientBrowser = ambientBrowserContext.use;
