// The Storage tab: the internal media folder (list, delete, upload over the
// LAN) and the device's library of trigger files.

import { useEffect, useState } from 'react';

import { formatByteSize, pathBaseName, usedPercent } from '../../devices/format';
import { addRequestMarker, hasRequestMarker } from '../../devices/request-markers';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useTriggerLibrary } from '../../hooks/useTriggerLibrary';
import { BusyButton } from '../controls/BusyButton';
import { useMediaStorage, type MediaStorage } from './useMediaStorage';

export const BLUETOOTH_UPLOAD_NOTE =
  'Uploading media needs WiFi — this device is connected over Bluetooth. Switch its Connection Type to WiFi in Device Manager.';

export function StoragePanel() {
  const media = useMediaStorage();
  const gate = useDeviceControlGate();
  const { deviceId } = media;
  const canControl = deviceId !== null && gate.canControlTimelineDevice;
  const busy = gate.timelineDeviceActiveCommand !== null;

  // The first time the Media section is shown for a device, its listing is read.
  useEffect(() => {
    if (media.activeStorageSection !== 'media' || !deviceId || !canControl || busy) return;
    if (hasRequestMarker(deviceId, 'MEDIA_AUTOLOAD')) return;
    addRequestMarker(deviceId, 'MEDIA_AUTOLOAD');
    void media.refresh(deviceId);
  }, [media.activeStorageSection, deviceId, canControl, busy, media.refresh]);

  if (!deviceId || !canControl)
    return <p className="storage-panel empty-note">Connect to a device to manage storage.</p>;
  return (
    <section className="storage-panel" aria-label="Storage">
      <div className="storage-sections" role="tablist" aria-label="Storage sections">
        {(['media', 'triggers'] as const).map((s) => (
          <button
            key={s}
            type="button"
            role="tab"
            aria-selected={media.activeStorageSection === s}
            className={media.activeStorageSection === s ? 'active' : ''}
            onClick={() => media.setActiveStorageSection(s)}
          >
            {s === 'media' ? 'Media' : 'Triggers'}
          </button>
        ))}
      </div>
      {media.activeStorageSection === 'media' ? (
        <MediaSection media={media} deviceId={deviceId} onBluetooth={gate.isBleRoute} busy={busy} />
      ) : (
        <TriggersSection deviceId={deviceId} />
      )}
    </section>
  );
}

function MediaSection({
  media,
  deviceId,
  onBluetooth,
  busy,
}: {
  media: MediaStorage;
  deviceId: string;
  onBluetooth: boolean;
  busy: boolean;
}) {
  const { storage, limit, listing, progress, uploading } = media;
  const total = storage?.total ?? null;
  const loading = listing?.loading ?? false;
  const disabled = loading || uploading || busy;
  const limitText = limit !== null ? formatByteSize(limit) : null;
  const uploadTitle = onBluetooth
    ? BLUETOOTH_UPLOAD_NOTE
    : `Add an .mp3 to this device. ${limitText !== null ? `Max ${limitText} per file` : 'Press Refresh to read the size limit'}, 24-character name.`;
  const pct = total !== null ? usedPercent(storage?.used ?? 0, total) : null;
  return (
    <div className="storage-section" aria-label="Media">
      <div className="storage-toolbar">
        <strong>Internal Storage</strong>
        <span>
          {total !== null
            ? `${formatByteSize(storage?.free)} free of ${formatByteSize(total)}`
            : 'Press Refresh to read usage.'}
        </span>
        <BusyButton busy={disabled} onClick={() => void media.refresh(deviceId)}>
          {loading ? 'Loading…' : 'Refresh'}
        </BusyButton>
        <button
          type="button"
          title={uploadTitle}
          disabled={disabled || onBluetooth}
          onClick={() => void media.upload(deviceId)}
        >
          {uploading ? 'Uploading…' : 'Upload…'}
        </button>
      </div>
      {pct !== null && (
        <div
          className={`storage-usage${pct > 80 ? ' warning' : ''}`}
          role="meter"
          aria-label="Internal storage used"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
        >
          <div className="storage-usage-fill" style={{ width: `${pct}%` }} />
        </div>
      )}
      {onBluetooth ? (
        <p className="hint">{BLUETOOTH_UPLOAD_NOTE}</p>
      ) : progress ? (
        <div
          className={`upload-progress${progress.failed ? ' failed' : ''}`}
          role="status"
          aria-label="Upload progress"
        >
          <span>{progress.label}</span>
          {progress.pct !== null && !progress.failed && <span> {Math.round(progress.pct)}%</span>}
          {!uploading && (
            <button type="button" onClick={media.dismiss}>
              Dismiss
            </button>
          )}
        </div>
      ) : (
        <p className="hint">
          {limitText !== null
            ? `Up to ${limitText} per file (half this device's media storage), names up to 24 characters. This space is shared with the device's own settings.`
            : "Names up to 24 characters. This space is shared with the device's own settings."}
        </p>
      )}
      <MediaList media={media} deviceId={deviceId} disabled={disabled} />
    </div>
  );
}

function MediaList({ media, deviceId, disabled }: { media: MediaStorage; deviceId: string; disabled: boolean }) {
  const { listing, mediaFiles } = media;
  if (listing?.loading) return <p className="storage-list-note">Loading…</p>;
  if (listing?.error) return <p className="storage-list-note error">{listing.error}</p>;
  if (!listing?.loaded || mediaFiles === null) {
    return <p className="storage-list-note">Press Refresh to read the media on this device.</p>;
  }
  if (mediaFiles.length === 0) return <p className="storage-list-note">No media on this device.</p>;
  return (
    <ul className="storage-list" aria-label="Media files">
      {mediaFiles.map((f) => {
        const name = pathBaseName(f.name);
        return (
          <li key={f.name}>
            <span className="storage-file-name">{name}</span>
            <span className="storage-file-size">{formatByteSize(f.size)}</span>
            <button
              type="button"
              title={`Delete ${name} from the device`}
              disabled={disabled}
              onClick={() => void media.remove(deviceId, name)}
            >
              Delete
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function TriggersSection({ deviceId }: { deviceId: string }) {
  const library = useTriggerLibrary();
  const [confirming, setConfirming] = useState<string | null>(null);
  const { refreshLibrary } = library;
  useEffect(() => {
    setConfirming(null);
    void refreshLibrary();
  }, [deviceId, refreshLibrary]);
  const loading = library.libraryLoading;
  const files = library.libraryFiles ?? [];
  return (
    <div className="storage-section" aria-label="Triggers">
      <div className="storage-toolbar">
        <strong>Triggers</strong>
        <button type="button" disabled={loading} onClick={() => void library.uploadToLibrary()}>
          Upload…
        </button>
        <BusyButton busy={loading} onClick={() => void library.refreshLibrary()}>
          {loading ? 'Loading…' : 'Refresh'}
        </BusyButton>
      </div>
      {library.libraryStatus && <p className="storage-status">{library.libraryStatus}</p>}
      <p className="hint">
        Trigger files kept on the device. These are stored copies — the device plays the trigger for each physical
        input, which you set from the Show Editor with <strong>Send to Device</strong>.
      </p>
      {loading ? (
        <p className="storage-list-note">Loading…</p>
      ) : library.libraryError ? (
        <p className="storage-list-note error">{library.libraryError}</p>
      ) : files.length === 0 ? (
        <p className="storage-list-note">
          No trigger files on the device. Use Upload…, or save one from the Show Editor.
        </p>
      ) : (
        <ul className="storage-list" aria-label="Trigger files">
          {files.map((file) => (
            <li key={file}>
              <span className="storage-file-name">{file.replace(/\.json$/i, '')}</span>
              {confirming === file ? (
                <>
                  <button
                    type="button"
                    onClick={() => {
                      setConfirming(null);
                      void library.deleteLibraryFile(file);
                    }}
                  >
                    Confirm delete
                  </button>
                  <button type="button" onClick={() => setConfirming(null)}>
                    Cancel
                  </button>
                </>
              ) : (
                <>
                  <button
                    type="button"
                    title="Save a copy to this computer as a .qrv file"
                    onClick={() => void library.downloadLibraryFile(file)}
                  >
                    Download
                  </button>
                  <button
                    type="button"
                    title="Remove this trigger from the device library"
                    onClick={() => setConfirming(file)}
                  >
                    Delete
                  </button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
