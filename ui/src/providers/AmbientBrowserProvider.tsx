// Holds the audio browser's shared state for the window's life; only the
// three ids re-render, the rest are plain holders that every user shares.

import { useMemo, useRef, useState, type ReactNode } from 'react';

import type { PendingBrowse } from '../audio/browse';
import type { QueuedAudioCommand } from '../audio/queue';
import type { FileEntry } from '../bridge/device-replies';
import { ambientBrowserContext, type AmbientBrowserContext } from '../hooks/useAmbientBrowser';

export function AmbientBrowserProvider({ children }: { children: ReactNode }) {
  const [ambientStorageRefreshDeviceId, setAmbientStorageRefreshDeviceId] = useState<string | null>(null);
  const [ambientAudioRefreshDeviceId, setAmbientAudioRefreshDeviceId] = useState<string | null>(null);
  const [ambientPreviewDeviceId, setAmbientPreviewDeviceId] = useState<string | null>(null);
  const ambientCommandQueueRef = useRef<Promise<void>>(Promise.resolve());
  const ambientInFlightRef = useRef(new Set<string>());
  const ambientPendingRef = useRef(new Map<string, QueuedAudioCommand>());
  const ambientFileCacheRef = useRef<Record<string, FileEntry[]>>({});
  const ambientBootstrapInFlightRef = useRef(false);
  const pendingBrowserFetchRef = useRef<PendingBrowse | null>(null);
  const browserProcessedPayloadRef = useRef<Record<string, string>>({});
  const value = useMemo<AmbientBrowserContext>(
    () => ({
      ambientStorageRefreshDeviceId,
      setAmbientStorageRefreshDeviceId,
      ambientAudioRefreshDeviceId,
      setAmbientAudioRefreshDeviceId,
      ambientPreviewDeviceId,
      setAmbientPreviewDeviceId,
      ambientCommandQueueRef,
      ambientInFlightRef,
      ambientPendingRef,
      ambientFileCacheRef,
      ambientBootstrapInFlightRef,
      pendingBrowserFetchRef,
      browserProcessedPayloadRef,
    }),
    [ambientStorageRefreshDeviceId, ambientAudioRefreshDeviceId, ambientPreviewDeviceId],
  );
  return <ambientBrowserContext.Context.Provider value={value}>{children}</ambientBrowserContext.Context.Provider>;
}
