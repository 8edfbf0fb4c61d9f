// The show editor's shared state: every key with its initial value. The
// editor's store (show-editor-store.ts) holds these keys, with a setter
// per key under the common setter rule.

import type { ShowResponse } from '../bridge/show-records';

export interface TimelineOutputNameEditor {
  outputId: string;
  outputLabel: string;
  nameInput: string;
}

export interface TimelineContextMenu {
  source: unknown;
  x: number;
  y: number;
}

export interface SaveFilenamePrompt {
  target: 'library';
  basename: string;
}

export interface TriggerInitDialog {
  deviceId: string;
  filename: string;
  reason: 'corrupt' | 'missing_outputs';
}

export interface ShowEditorValues {
  timelineDeviceId: string | null;
  selectedShowId: string | null;
  selectedShowFilename: string;
  timelineEditorResponse: ShowResponse | null;
  /** The device's copy as loaded or last saved, which the unsaved flag compares the document with. */
  timelineEditorBaseline: ShowResponse | null;
  /**
   * The copy the document's edits were made over: the baseline's very
   * object, unless a re-read brought another copy while the edits were kept
   * (show/timeline-view.ts, the load rule); set it with the baseline.
   */
  timelineEditorLoaded: ShowResponse | null;
  savingShowDeviceId: string | null;
  timelineZoomIndex: number;
  selectedTimelineClipId: string | null;
  /** The event dialog's state; its shape belongs to the dialog. */
  timelineClipEditor: unknown;
  timelineClipEditorError: string | null;
  timelineOutputNameEditor: TimelineOutputNameEditor | null;
  timelineOutputNameEditorError: string | null;
  timelineContextMenu: TimelineContextMenu | null;
  showLoadMenuOpen: boolean;
  showSaveMenuOpen: boolean;
  saveFilenamePrompt: SaveFilenamePrompt | null;
  showAmbientDialog: boolean;
  showTriggerDialog: boolean;
  triggerInitDialog: TriggerInitDialog | null;
  ambientDialogPendingFile: string | null;
  ambientDialogPendingDirectory: string | null;
  ambientDialogPickMode: 'file' | 'directory';
  ambientDialogMode: string;
  ambientDialogCustomOrder: string[];
  triggerDialogPendingFile: string | null;
  activeInputTab: number;
  triggerOptionsOpen: boolean;
  activeManualTestingTab: string;
  dmxAddressInput: string;
}

export function initialShowEditorValues(): ShowEditorValues {
  return {
    timelineDeviceId: null,
    selectedShowId: null,
    selectedShowFilename: 'show.json',
    timelineEditorResponse: null,
    timelineEditorBaseline: null,
    timelineEditorLoaded: null,
    savingShowDeviceId: null,
    timelineZoomIndex: 2,
    selectedTimelineClipId: null,
    timelineClipEditor: null,
    timelineClipEditorError: null,
    timelineOutputNameEditor: null,
    timelineOutputNameEditorError: null,
    timelineContextMenu: null,
    showLoadMenuOpen: false,
    showSaveMenuOpen: false,
    saveFilenamePrompt: null,
    showAmbientDialog: false,
    showTriggerDialog: false,
    triggerInitDialog: null,
    ambientDialogPendingFile: null,
    ambientDialogPendingDirectory: null,
    ambientDialogPickMode: 'file',
    ambientDialogMode: 'sequential',
    ambientDialogCustomOrder: [],
    triggerDialogPendingFile: null,
    activeInputTab: 0,
    triggerOptionsOpen: false,
    activeManualTestingTab: 'outputs',
    dmxAddressInput: '',
  };
}
