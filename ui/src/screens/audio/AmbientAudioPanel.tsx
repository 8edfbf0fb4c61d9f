// The Show Editor's Ambient Audio tab: pick one file, or a folder played in
// sequence, at random or in a custom order, and set its levels. Every
// decision goes to the audio controls, which save it and preview it.

import { useEffect, useRef } from 'react';

import {
  moveInList,
  parentPath,
  PLAYBACK_MODE_LABELS,
  storageLabel,
  trackCount,
  type PlaybackMode,
} from '../../audio/rules';
import { pathBaseName } from '../../devices/format';
import type { AmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { useShowEditor, useShowEditorStore } from '../../hooks/useShowEditor';
import { BrowserToolbar, EntryList, GainSlider, LevelSlider } from './pieces';
import { StorageSelector } from './StorageSelector';

const MODES: PlaybackMode[] = ['sequential', 'random', 'custom'];
const signed = (v: number) => (v > 0 ? `+${v}` : `${v}`);

export function AmbientAudioPanel(props: {
  deviceId: string | null;
  controls: AmbientAudioControls;
  hasShow: boolean;
  canControl: boolean;
  busy: boolean;
}) {
  const c = props.controls;
  const pickMode = useShowEditor((s) => s.ambientDialogPickMode);
  const pendingFile = useShowEditor((s) => s.ambientDialogPendingFile);
  const pendingDirectory = useShowEditor((s) => s.ambientDialogPendingDirectory);
  const mode = useShowEditor((s) => s.ambientDialogMode) as PlaybackMode;
  const order = useShowEditor((s) => s.ambientDialogCustomOrder);
  const editor = useShowEditorStore();
  const set = {
    pickMode: (v: 'file' | 'directory') => editor.getState().setAmbientDialogPickMode(v),
    file: (v: string | null) => editor.getState().setAmbientDialogPendingFile(v),
    directory: (v: string | null) => editor.getState().setAmbientDialogPendingDirectory(v),
    mode: (v: PlaybackMode) => editor.getState().setAmbientDialogMode(v),
    order: (v: string[]) => editor.getState().setAmbientDialogCustomOrder(v),
  };
  const openRef = useRef(c.openAmbientDialog);
  openRef.current = c.openAmbientDialog;
  // Opening the tab takes the selected values and makes sure the browser has a listing.
  useEffect(() => {
    if (props.hasShow) openRef.current();
  }, [props.hasShow, props.deviceId]);

  if (!props.hasShow) return <p className="hint ambient-panel-empty">Load a show to configure ambient audio.</p>;

  const browser = c.activeAmbientBrowser;
  const storage = browser?.storage ?? c.selectedAmbientStorage;
  const path = browser?.path ?? '/';
  const loading = browser?.loading ?? false;
  const noDevice = !props.deviceId;
  const directoryMode = pickMode === 'directory';
  const custom = directoryMode && mode === 'custom';
  const shownDirectory = pendingDirectory ?? c.selectedAmbientDirectoryPath;
  const shownFile = pendingFile ?? c.selectedAmbientFilePath;
  const browseTo = (p: string) => props.deviceId && void c.browse(props.deviceId, storage, p);
  const libraryChanged = () => props.deviceId && void c.browse(props.deviceId, 'LOCAL', '/');

  const toolbar = (withSelect: boolean) => (
    <BrowserToolbar
      storage={storage}
      path={path}
      upDisabled={!props.canControl || path === '/'}
      refreshDisabled={!props.canControl}
      onUp={() => browseTo(parentPath(path))}
      onRefresh={() => c.handleBrowserRefresh()}
      extra={
        withSelect && directoryMode ? (
          <button type="button" onClick={() => set.directory(path)}>
            Select Folder
          </button>
        ) : null
      }
    />
  );

  const applyEnabled = directoryMode ? (custom ? order.length > 0 : pendingDirectory !== null) : pendingFile !== null;
  const apply = () => {
    if (!directoryMode) void c.handleAmbientSelectFile(pendingFile as string);
    else void c.handleAmbientSelectDirectory(pendingDirectory ?? c.selectedAmbientDirectoryPath ?? '/', mode, order);
  };
  const drag = (level: 'volume' | 'bass' | 'treble' | 'gain', value: number, setLocal: (v: number) => void) => {
    c.sliderDraggingRef.current[level] = true;
    c.sliderLatestRef.current[level] = value;
    setLocal(value);
  };
  const release = (level: 'volume' | 'bass' | 'treble' | 'gain', value: number) => {
    c.sliderDraggingRef.current[level] = false;
    c.handleAmbientProfileChange(level, value);
  };

  return (
    <div className="ambient-panel">
      {loading && (
        <div className="ambient-loading" role="status">
          <span className="ambient-spinner" aria-hidden="true" /> Reading filesystem…
        </div>
      )}
      <div className="ambient-pick" role="group" aria-label="Pick mode">
        <button
          type="button"
          aria-pressed={!directoryMode}
          onClick={() => {
            set.pickMode('file');
            set.directory(null);
            set.file(c.selectedAmbientFilePath);
          }}
        >
          Single file
        </button>
        <button
          type="button"
          aria-pressed={directoryMode}
          onClick={() => {
            set.pickMode('directory');
            set.file(null);
            set.directory(c.selectedAmbientDirectoryPath ?? browser?.path ?? '/');
            set.mode(c.selectedAmbientMode);
            set.order(c.selectedAmbientCustomOrder);
          }}
        >
          Directory
        </button>
        {directoryMode && (
          <span className="ambient-modes" role="group" aria-label="Playback mode">
            {MODES.map((m) => (
              <button key={m} type="button" aria-pressed={mode === m} onClick={() => set.mode(m)}>
                {PLAYBACK_MODE_LABELS[m]}
              </button>
            ))}
          </span>
        )}
      </div>

      <div className="ambient-summary">
        {directoryMode ? (
          <div>
            <span className="hint">Selected directory</span>
            <strong>{shownDirectory ?? 'No directory selected'}</strong>
            <span className="hint">
              {shownDirectory ? `${storageLabel(storage)} · ` : ''}
              {PLAYBACK_MODE_LABELS[mode] ?? 'Sequential'} playback
            </span>
          </div>
        ) : (
          <div>
            <span className="hint">Selected file</span>
            <strong>{shownFile ? pathBaseName(shownFile) : 'No ambient file selected'}</strong>
            <span className="hint">
              {shownFile ? `${storageLabel(storage)} · ${shownFile}` : 'Choose a file below.'}
            </span>
          </div>
        )}
        <div>
          <span className="hint">Storage</span>
          <strong>{storageLabel(storage)}</strong>
        </div>
        <StorageSelector
          id="ambient-storage"
          deviceId={props.deviceId}
          value={storage}
          onChange={c.handleAmbientStorageSelect}
          onForce={c.handleAmbientStorageForce}
          onLibraryChange={libraryChanged}
        />
      </div>

      {custom ? (
        <div className="ambient-custom">
          <section className="ambient-browser" aria-label="Files">
            {toolbar(false)}
            {!props.canControl && <p className="hint">Connect device to browse.</p>}
            <EntryList
              entries={c.ambientBrowserEntries}
              path={path}
              loading={loading}
              error={browser?.error ?? null}
              emptyText="No files found."
              selected={null}
              directoryDisabled={noDevice || !props.canControl || loading}
              onOpen={browseTo}
              onFile={(full) => set.order([...order, full])}
              fileTitle={(e) => `Add ${pathBaseName(e.name)} to playlist`}
              directoryTitle={(p) => `Open ${p}`}
            />
          </section>
          <section className="ambient-playlist" aria-label="Playlist">
            <h3>
              Playlist <span className="hint">{trackCount(order.length)}</span>
            </h3>
            {order.length === 0 ? (
              <p className="hint">Click files on the left to add them.</p>
            ) : (
              <ol>
                {order.map((p, i) => (
                  <li key={`${i}:${p}`}>
                    <strong>{pathBaseName(p)}</strong> <span className="hint">{p}</span>
                    {i > 0 && (
                      <button type="button" onClick={() => set.order(moveInList(order, i, -1))}>
                        Move up
                      </button>
                    )}
                    {i < order.length - 1 && (
                      <button type="button" onClick={() => set.order(moveInList(order, i, 1))}>
                        Move down
                      </button>
                    )}
                    <button type="button" onClick={() => set.order(order.filter((_, j) => j !== i))}>
                      Remove
                    </button>
                  </li>
                ))}
              </ol>
            )}
          </section>
        </div>
      ) : (
        <section className="ambient-browser" aria-label="Files">
          {toolbar(true)}
          {!props.canControl && (
            <p className="hint">
              Connect the selected device to browse storage, preview audio, and push EQ changes live.
            </p>
          )}
          <EntryList
            entries={c.ambientBrowserEntries}
            path={path}
            loading={loading}
            error={browser?.error ?? null}
            emptyText="No MP3 files found in this folder."
            selected={directoryMode ? null : pendingFile}
            directoryDisabled={noDevice || !props.canControl || loading}
            filesDisabled={directoryMode}
            onOpen={browseTo}
            onFile={(full) => set.file(full)}
          />
        </section>
      )}

      <div className="ambient-levels">
        <LevelSlider
          label="Volume"
          min={0}
          max={100}
          value={c.localVolume}
          shown={`${c.localVolume}%`}
          disabled={props.busy}
          onDrag={(v) => drag('volume', v, c.setLocalVolume)}
          onRelease={(v) => release('volume', v)}
        />
        <GainSlider
          gain={c.localGain}
          disabled={props.busy}
          onDrag={(g) => drag('gain', g, c.setLocalGain)}
          onRelease={(g) => release('gain', g)}
        />
        <LevelSlider
          label="Bass"
          min={-15}
          max={15}
          value={c.localBass}
          shown={`${signed(c.localBass)} dB`}
          disabled={props.busy}
          onDrag={(v) => drag('bass', v, c.setLocalBass)}
          onRelease={(v) => release('bass', v)}
        />
        <LevelSlider
          label="Treble"
          min={-15}
          max={15}
          value={c.localTreble}
          shown={`${signed(c.localTreble)} dB`}
          disabled={props.busy}
          onDrag={(v) => drag('treble', v, c.setLocalTreble)}
          onRelease={(v) => release('treble', v)}
        />
      </div>

      <div className="modal-actions ambient-actions">
        {!directoryMode && (
          <>
            <button
              type="button"
              disabled={!pendingFile || !props.canControl}
              onClick={() => void c.handleAmbientPreviewPlay(pendingFile)}
            >
              Play
            </button>
            <button type="button" disabled={!props.canControl} onClick={() => void c.handleAmbientPreviewStop()}>
              Stop
            </button>
          </>
        )}
        <button type="button" className="primary" disabled={!applyEnabled} onClick={apply}>
          Apply
        </button>
      </div>
    </div>
  );
}
