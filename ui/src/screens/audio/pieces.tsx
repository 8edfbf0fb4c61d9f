// Pieces shared by the ambient audio panel and the trigger audio dialog: the
// browser's toolbar and entry list, the level sliders and the gain slider.

import { useId, useState } from 'react';

import { formatFileSize, type FileEntry } from '../../bridge/device-replies';
import { pathBaseName } from '../../devices/format';
import { gainHint, gainSliderText, gainToSlider, joinPath, sliderToGain, storageLabel } from '../../audio/rules';
import { BusyButton } from '../controls/BusyButton';

export function BrowserToolbar(props: {
  storage: string;
  path: string;
  upDisabled: boolean;
  refreshDisabled: boolean;
  /** While the listing it started is read: the button keeps the focus but takes no press. */
  refreshBusy?: boolean;
  onUp: () => void;
  onRefresh: () => void;
  extra?: React.ReactNode;
}) {
  return (
    <div className="audio-browser-toolbar">
      <strong>{storageLabel(props.storage)}</strong>
      {props.storage !== 'SPIFFS' && <code className="audio-browser-path">{props.path}</code>}
      {props.extra}
      <button type="button" disabled={props.upDisabled} onClick={props.onUp}>
        ↑ Up
      </button>
      <BusyButton disabled={props.refreshDisabled} busy={props.refreshBusy ?? false} onClick={props.onRefresh}>
        Refresh
      </BusyButton>
    </div>
  );
}

export function entrySize(entry: FileEntry): string {
  return formatFileSize(entry.size) || 'Audio file';
}

export function EntryList(props: {
  entries: readonly FileEntry[];
  path: string;
  loading: boolean;
  error: string | null;
  emptyText: string;
  selected: string | null;
  directoryDisabled: boolean;
  filesDisabled?: boolean;
  onOpen: (path: string) => void;
  onFile: (path: string, entry: FileEntry) => void;
  fileTitle?: (entry: FileEntry) => string;
  directoryTitle?: (path: string) => string;
}) {
  if (props.loading) return <p className="hint">Loading files…</p>;
  if (props.error) return <p className="modal-error">{props.error}</p>;
  if (props.entries.length === 0) return <p className="hint">{props.emptyText}</p>;
  return (
    <ul className="audio-entries">
      {props.entries.map((entry) => {
        const full = joinPath(props.path, entry.name);
        return entry.type === 'directory' ? (
          <li key={`d:${entry.name}`}>
            <button
              type="button"
              className="audio-entry folder"
              disabled={props.directoryDisabled}
              title={props.directoryTitle?.(full)}
              onClick={() => props.onOpen(full)}
            >
              <span aria-hidden="true">📁</span> <span className="audio-entry-name">{pathBaseName(entry.name)}</span>
              <span className="hint">{full}</span>
            </button>
          </li>
        ) : (
          <li key={`f:${entry.name}`}>
            <button
              type="button"
              className={`audio-entry file${props.selected === full ? ' selected' : ''}`}
              aria-pressed={props.selected === full}
              disabled={props.filesDisabled}
              title={props.fileTitle?.(entry)}
              onClick={() => props.onFile(full, entry)}
            >
              <span aria-hidden="true">♪</span> <span className="audio-entry-name">{pathBaseName(entry.name)}</span>
              <span className="hint">{entrySize(entry)}</span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

/** A level slider that reports while dragging and once on release (pointer or key). */
export function LevelSlider(props: {
  label: string;
  min: number;
  max: number;
  step?: number;
  value: number;
  shown: string;
  disabled?: boolean;
  onDrag: (value: number) => void;
  onRelease: (value: number) => void;
  hint?: string;
  /** Whether a key's release counts as the slider's release (else only the pointer's). */
  releaseOnKey?: boolean;
  /** The end labels beside the slider. */
  ends?: [string, string];
  /** Values marked on the slider's track. */
  marks?: number[];
}) {
  const [latest, setLatest] = useState<number | null>(null);
  const marksId = useId();
  const release = () => {
    props.onRelease(latest ?? props.value);
    setLatest(null);
  };
  return (
    <label className="level-slider">
      <span className="level-slider-label">
        {props.label} <strong>{props.shown}</strong>
      </span>
      <input
        type="range"
        min={props.min}
        max={props.max}
        step={props.step ?? 1}
        value={props.value}
        disabled={props.disabled}
        aria-label={props.label}
        list={props.marks ? marksId : undefined}
        onChange={(e) => {
          const v = Number(e.target.value);
          setLatest(v);
          props.onDrag(v);
        }}
        onPointerUp={release}
        onKeyUp={props.releaseOnKey === false ? undefined : release}
      />
      {props.marks && (
        <datalist id={marksId}>
          {props.marks.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
      )}
      {props.ends && (
        <span className="level-slider-ends hint" aria-hidden="true">
          <span>{props.ends[0]}</span>
          <span>{props.ends[1]}</span>
        </span>
      )}
      {props.hint && <span className="hint">{props.hint}</span>}
    </label>
  );
}

export function GainSlider(props: {
  gain: number;
  disabled?: boolean;
  onDrag: (gain: number) => void;
  onRelease: (gain: number) => void;
}) {
  return (
    <LevelSlider
      label="Audio Gain"
      min={-10}
      max={10}
      value={Math.round(gainToSlider(props.gain))}
      shown={gainSliderText(props.gain)}
      disabled={props.disabled}
      onDrag={(s) => props.onDrag(sliderToGain(s))}
      onRelease={(s) => props.onRelease(sliderToGain(s))}
      hint={gainHint(props.gain)}
      marks={[-10, 0, 10]}
    />
  );
}
