// The trigger audio dialog: the file a trigger plays and its levels. Mounted
// once by the root; shown while the editor's `showTriggerDialog` is set.

import { useEffect, useRef } from 'react';

import { parentPath, storageLabel } from '../../audio/rules';
import { pathBaseName } from '../../devices/format';
import type { AmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { useShowEditor, useShowEditorStore } from '../../hooks/useShowEditor';
import { Modal, ModalHeader } from '../dialogs/Modal';
import { BrowserToolbar, EntryList, GainSlider, LevelSlider } from './pieces';
import { StorageSelector } from './StorageSelector';

const signed = (v: number) => (v > 0 ? `+${v}` : `${v}`);

export function TriggerAudioDialog(props: { controls: AmbientAudioControls; hasShow: boolean; canControl: boolean }) {
  const open = useShowEditor((s) => s.showTriggerDialog);
  if (!open) return null;
  return <TriggerAudioBody {...props} />;
}

function TriggerAudioBody({
  controls: c,
  hasShow,
  canControl,
}: {
  controls: AmbientAudioControls;
  hasShow: boolean;
  canControl: boolean;
}) {
  const editor = useShowEditorStore();
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const pending = useShowEditor((s) => s.triggerDialogPendingFile);
  const close = () => editor.getState().setShowTriggerDialog(false);
  const openRef = useRef(c.openTriggerDialog);
  openRef.current = c.openTriggerDialog;
  // Opening takes the trigger's file and makes sure the browser has a listing.
  useEffect(() => openRef.current(), []);

  const browser = c.activeAmbientBrowser;
  const storage = browser?.storage ?? c.selectedAmbientStorage;
  const path = browser?.path ?? '/';
  const loading = browser?.loading ?? false;
  const previewing = deviceId !== null && c.ambientPreviewDeviceId === deviceId;
  const selected = c.selectedTriggerFilePath;
  const browseTo = (p: string) => deviceId && void c.browse(deviceId, storage, p);

  return (
    <Modal label="Trigger Audio" onClose={close} className="trigger-audio-dialog">
      <ModalHeader eyebrow="Show configuration" title="Trigger Audio" close={close} />
      <div className="modal-body">
        {!hasShow ? (
          <p className="hint">Load a show to configure trigger audio.</p>
        ) : (
          <>
            <div className="ambient-summary">
              <div>
                <span className="hint">Selected file</span>
                <strong>{selected ? pathBaseName(selected) : 'No trigger file selected'}</strong>
                <span className="hint">
                  {selected ? `${storageLabel(c.selectedTriggerStorage)} · ${selected}` : 'Choose a file below.'}
                </span>
              </div>
              <StorageSelector
                id="trigger-storage"
                deviceId={deviceId}
                value={storage}
                onChange={c.handleAmbientStorageSelect}
                onForce={c.handleAmbientStorageForce}
                onLibraryChange={() => deviceId && void c.browse(deviceId, 'LOCAL', '/')}
              />
            </div>
            <section className="ambient-browser" aria-label="Files">
              <BrowserToolbar
                storage={storage}
                path={path}
                upDisabled={!canControl || path === '/' || loading}
                refreshDisabled={!canControl}
                refreshBusy={loading}
                onUp={() => browseTo(parentPath(path))}
                onRefresh={() => c.handleBrowserRefresh()}
              />
              {!canControl && <p className="hint">Connect the selected device to browse storage.</p>}
              <EntryList
                entries={c.ambientBrowserEntries}
                path={path}
                loading={loading}
                error={browser?.error ?? null}
                emptyText="No MP3 files found in this folder."
                selected={pending}
                directoryDisabled={!deviceId || !canControl}
                onOpen={browseTo}
                onFile={(full) => editor.getState().setTriggerDialogPendingFile(full)}
              />
            </section>
            <div className="ambient-levels">
              <LevelSlider
                label="Volume"
                min={0}
                max={100}
                value={c.localTriggerVolume}
                shown={`${c.localTriggerVolume}%`}
                onDrag={c.setLocalTriggerVolume}
                onRelease={(v) => c.handleTriggerProfileChange('volume', v)}
              />
              <LevelSlider
                label="Bass"
                min={-15}
                max={15}
                value={c.localTriggerBass}
                shown={`${signed(c.localTriggerBass)} dB`}
                onDrag={c.setLocalTriggerBass}
                onRelease={(v) => c.handleTriggerProfileChange('bass', v)}
              />
              <LevelSlider
                label="Treble"
                min={-15}
                max={15}
                value={c.localTriggerTreble}
                shown={`${signed(c.localTriggerTreble)} dB`}
                onDrag={c.setLocalTriggerTreble}
                onRelease={(v) => c.handleTriggerProfileChange('treble', v)}
              />
              <GainSlider
                gain={c.localTriggerGain}
                onDrag={c.setLocalTriggerGain}
                onRelease={(g) => c.handleTriggerProfileChange('gain', g)}
              />
            </div>
            <div className="modal-actions">
              <button
                type="button"
                disabled={previewing || !pending || !canControl}
                onClick={() => pending && void c.handleTriggerPreviewPlay(pending)}
              >
                {previewing ? 'Starting...' : 'Play'}
              </button>
              <button
                type="button"
                disabled={previewing || !canControl}
                onClick={() => void c.handleAmbientPreviewStop()}
              >
                {previewing ? 'Stopping...' : 'Stop'}
              </button>
              <button
                type="button"
                className="primary"
                disabled={!pending}
                onClick={() => {
                  if (!pending) return;
                  c.handleTriggerSelectFile(pending);
                  close();
                }}
              >
                Apply
              </button>
            </div>
          </>
        )}
      </div>
    </Modal>
  );
}
