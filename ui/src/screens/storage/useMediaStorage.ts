// The Storage tab's media state and actions for the open device: its usage,
// the internal folder's listing, delete, and the upload with its progress.

import { useMemo, useRef, useState } from 'react';

import { bridge } from '../../bridge';
import { errorText } from '../../bridge/invoke';
import { parseStorageInfo } from '../../bridge/device-replies';
import { useBleStore, useDeviceDataStore, useRouteStore } from '../../stores';
import { routeOf } from '../../stores/routes';
import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { useStorageBrowser } from '../../hooks/useStorageBrowser';
import { useAmbientBrowser } from '../../hooks/useAmbientBrowser';
import { folderCacheKey } from '../../audio/rules';
import { operationsFor, routes } from '../../routes';
import { mediaDeleteErrorText, shownMediaFiles, mediaFileLimit, mediaFilePath, MEDIA_FOLDER } from './media-rules';
import { runMediaUpload, type UploadProgress } from './media-upload';

/** Wait between "GET_STORAGE" and the snapshot read that carries its answer. */
export const STORAGE_REREAD_MS = 300;

export type StorageSection = 'media' | 'triggers';

const sleep = (ms: number) => new Promise<void>((r) => window.setTimeout(r, ms));
const say = (text: string) => useBleStore.getState().setScanMessage(text);
const routeNow = (deviceId: string) => routeOf(useRouteStore.getState().routeByDevice, deviceId);

export function useMediaStorage() {
  const { deviceId } = useDeviceOperations();
  const browser = useStorageBrowser();
  const folderCache = useAmbientBrowser().ambientFileCacheRef;
  const [activeStorageSection, setActiveStorageSection] = useState<StorageSection>('media');
  const [progress, setProgress] = useState<UploadProgress | null>(null);
  const spiffs = useDeviceDataStore((s) => (deviceId ? s.ambientStorageInfoByDevice[deviceId]?.spiffs : undefined));
  const browserState = useDeviceDataStore((s) => (deviceId ? s.ambientBrowserByDevice[deviceId] : undefined));
  const browserRef = useRef(browser);
  browserRef.current = browser;
  const storageRef = useRef(spiffs);
  storageRef.current = spiffs;

  const actions = useMemo(() => {
    async function refresh(id: string): Promise<void> {
      try {
        if (routeNow(id) === 'ble') {
          useBleStore.getState().setScanSnapshot(await bridge.sendDeviceText(id, 'GET_STORAGE'));
          await sleep(STORAGE_REREAD_MS);
          useBleStore.getState().setScanSnapshot(await bridge.getBleScanSnapshot());
        } else {
          const info = parseStorageInfo(await operationsFor(routes.operations, id).getStorage());
          if (info) useDeviceDataStore.getState().setAmbientStorageInfoByDevice((m) => ({ ...m, [id]: info }));
        }
      } catch (e) {
        say(`Could not read storage usage: ${errorText(e)}`);
      }
      // The listing it shows may be stale: forget it and read the folder again.
      delete folderCache.current[folderCacheKey(id, 'SPIFFS', MEDIA_FOLDER)];
      await browserRef.current.browse(id, 'SPIFFS', MEDIA_FOLDER);
    }

    async function remove(id: string, name: string): Promise<void> {
      const path = mediaFilePath(name);
      say(`Deleting ${name}…`);
      try {
        if (routeNow(id) === 'ble') {
          useBleStore
            .getState()
            .setScanSnapshot(await bridge.sendDeviceText(id, `DELETE_MEDIA:${JSON.stringify({ path })}`));
        } else {
          await operationsFor(routes.operations, id).deleteMedia(path);
        }
      } catch (e) {
        say(`Could not delete ${name}: ${mediaDeleteErrorText(errorText(e))}`);
        return;
      }
      say(`Deleted ${name}.`);
      await refresh(id);
    }

    async function upload(id: string): Promise<void> {
      const ops = operationsFor(routes.operations, id);
      const info = storageRef.current;
      await runMediaUpload({
        onBluetooth: routeNow(id) === 'ble',
        free: info?.free ?? null,
        total: info?.total ?? null,
        say,
        setProgress,
        pickMediaFile: () => bridge.pickMediaFile(),
        mediaUploadStart: (path, ip) => bridge.mediaUploadStart(path, ip),
        mediaUploadStatus: () => bridge.mediaUploadStatus(),
        mediaUploadStop: () => bridge.mediaUploadStop(),
        lanIp: () => ops.lanIp(),
        downloadFile: (args) => ops.downloadFile({ ...args }),
        downloadStatus: () => ops.downloadStatus(),
        mediaPath: mediaFilePath,
        refresh: () => refresh(id),
        now: () => Date.now(),
        sleep,
      });
    }

    return { refresh, remove, upload, dismiss: () => setProgress(null) };
  }, []);

  const total = spiffs?.total ?? null;
  const listed = browserState?.storage === 'SPIFFS' ? browserState : undefined;
  return {
    deviceId,
    activeStorageSection,
    setActiveStorageSection,
    progress,
    storage: spiffs ?? null,
    limit: mediaFileLimit(total),
    /** The internal folder's listing; none while the browser last showed another storage. */
    mediaFiles: shownMediaFiles(browserState),
    listing: listed ?? null,
    uploading: progress !== null && !progress.failed && progress.pct !== 100,
    ...actions,
  };
}

export type MediaStorage = ReturnType<typeof useMediaStorage>;
