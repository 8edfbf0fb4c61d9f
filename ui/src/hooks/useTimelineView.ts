// Everything the timeline shows, derived from the show editor's state and the
// stores: the open file, its document, lanes, ruler and control gates.

import { useCallback, useEffect, useMemo, useRef } from 'react';

import type { BleDeviceSnapshot } from '../bridge/types';
import { useShowEditor, useShowEditorStore, type ShowEditorValue } from './useShowEditor';
import { latestEditorState, type ShowEditorStore } from '../stores/show-editor-store';
import { useDeviceControlGate } from './useDeviceControlGate';
import type { RouteId } from '../stores/routes';
import { useBleStore, useDeviceDataStore } from '../stores';
import { zoomLevel, zoomPercent } from '../show/editing';
import {
  buildTimelineLanes,
  keepLaneIdentity,
  outputCountGate,
  sameLaneSources,
  rulerMarks,
  timelineLayout,
  type TimelineLane,
} from '../show/lanes';
import { showDurationSeconds, showFileKey, type Show, type ShowResponse } from '../show/model';
import { controllerDeclaresOutputs, controllerOutputs } from '../devices/controller-file';
import {
  cachedDocumentOf,
  hasUnsavedChanges,
  loadOpenFile,
  openFileAfter,
  selectedShowIdFor,
  selectedShowOf,
  unreadFileBlank,
  updateSelectedShow,
  writtenUnder,
  type OpenFile,
} from '../show/timeline-view';

export interface TimelineView {
  editor: ShowEditorValue;
  timelineTargetDevice: BleDeviceSnapshot | null;
  timelineShowResponse: ShowResponse | null;
  selectedTimelineShow: Show | null;
  timelineDurationSeconds: number;
  timelineMarkers: number[];
  timelineZoom: number;
  timelineZoomPercent: number;
  timelineGridTemplateColumns: string;
  timelineScrollContentMinWidth: string;
  controllerOutputCount: number | null;
  controllerOutputsKnown: boolean;
  controllerBlockReason: string | null;
  timelineLanes: TimelineLane[];
  timelineHasUnsavedChanges: boolean;
  route: RouteId;
  isBleRoute: boolean;
  bleReady: boolean;
  canControlTimelineDevice: boolean;
  canRunTimelineShow: boolean;
  canSaveTimeline: boolean;
  timelineDeviceActiveCommand: string | null;
  updateSelectedTimelineShow: (change: (show: Show) => Show) => void;
}

const NO_LANES: TimelineLane[] = [];

export function useTimelineView(): TimelineView {
  const editor = useShowEditor();
  const {
    timelineDeviceId: deviceId,
    selectedShowFilename,
    timelineEditorResponse: doc,
    timelineEditorBaseline: baseline,
    selectedShowId,
    timelineZoomIndex,
    setTimelineEditorResponse,
    setTimelineEditorBaseline,
    setTimelineEditorLoaded,
    setSelectedShowId,
    setSelectedTimelineClipId,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineContextMenu,
  } = editor;

  const gate = useDeviceControlGate();
  const showCache = useDeviceDataStore((s) => s.deviceShowCache);
  const lastShows = useDeviceDataStore((s) => s.showResponsesByDevice);
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  // An unread file opens as its own blank, one object while the file and the
  // output count stay, so that edits to it survive unrelated updates.
  const openKey = showFileKey(selectedShowFilename);
  const openUnread = useDeviceDataStore((s) =>
    deviceId ? Object.hasOwn(s.unreadFilesByDevice[deviceId] ?? {}, openKey) : false,
  );
  const blankOutputs = controllerDeclaresOutputs(controller) ? controllerOutputs(controller).length : null;
  const unreadBlank = useMemo(
    () => (openUnread ? unreadFileBlank(openKey, blankOutputs) : null),
    [openKey, openUnread, blankOutputs],
  );
  const timelineShowResponse = useMemo(
    () => cachedDocumentOf(deviceId, selectedShowFilename, showCache, lastShows) ?? unreadBlank,
    [deviceId, selectedShowFilename, showCache, lastShows, unreadBlank],
  );

  // The load rule: another device or file, or a new cached object of the open
  // file, replaces the editor document, unless it is the open file read again
  // while the editor holds unsaved changes (a field's held text counts). It
  // looks again when the document changes, and once the focus has left a
  // field: the device's copy that came in under kept edits takes their place
  // once nothing is left of them and the user is done with the field.
  const store = useShowEditorStore();
  const seen = useRef<OpenFile | null>(null);
  const focusMoving = useRef(false);
  const runLoadRule = useCallback(
    (file: Omit<OpenFile, 'deviceCopy'>) => {
      const previous = seen.current;
      const next = openFileAfter(previous, file);
      // What a field still holds counts against a read; a change of the document has it already.
      const read =
        previous === null ||
        previous.deviceId !== next.deviceId ||
        previous.fileKey !== next.fileKey ||
        previous.cached !== next.cached;
      const open = read ? latestEditorState(store) : store.getState();
      const atWork = focusMoving.current || open.holdsEdits() || editorFieldHasFocus();
      const result = loadOpenFile(
        previous,
        next,
        {
          document: open.timelineEditorResponse,
          baseline: open.timelineEditorBaseline,
          loaded: open.timelineEditorLoaded,
        },
        atWork,
      );
      seen.current = next;
      if (!result) return;
      if (result.notice !== null) useBleStore.getState().setScanMessage(result.notice);
      setTimelineEditorBaseline(result.baseline);
      setTimelineEditorLoaded(result.loaded);
      // Kept, the user's document keeps its selection and dialogs too.
      if (result.document === open.timelineEditorResponse) return;
      setTimelineEditorResponse(result.document);
      setSelectedTimelineClipId(null);
      setTimelineClipEditor(null);
      setTimelineClipEditorError(null);
      setTimelineContextMenu(null);
    },
    [
      store,
      setTimelineEditorResponse,
      setTimelineEditorBaseline,
      setTimelineEditorLoaded,
      setSelectedTimelineClipId,
      setTimelineClipEditor,
      setTimelineClipEditorError,
      setTimelineContextMenu,
    ],
  );
  useEffect(
    () => runLoadRule({ deviceId, fileKey: openKey, cached: timelineShowResponse }),
    [runLoadRule, deviceId, openKey, timelineShowResponse, doc],
  );
  // The focus leaving a field: while it moves (to another field, or nowhere)
  // the user is still at work; once it has settled the rule looks again.
  useEffect(() => {
    let timer: number | undefined;
    const onFocusOut = () => {
      focusMoving.current = true;
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        focusMoving.current = false;
        if (seen.current) runLoadRule(seen.current);
      }, 0);
    };
    document.addEventListener('focusout', onFocusOut, true);
    return () => {
      document.removeEventListener('focusout', onFocusOut, true);
      window.clearTimeout(timer);
      focusMoving.current = false;
    };
  }, [runLoadRule]);

  useEffect(() => {
    setSelectedShowId((current) => selectedShowIdFor(doc, current));
  }, [doc, setSelectedShowId]);

  const selectedTimelineShow = useMemo(() => selectedShowOf(doc, selectedShowId), [doc, selectedShowId]);
  const timelineDurationSeconds = useMemo(() => showDurationSeconds(selectedTimelineShow), [selectedTimelineShow]);
  const timelineMarkers = useMemo(() => rulerMarks(timelineDurationSeconds), [timelineDurationSeconds]);
  const timelineZoom = zoomLevel(timelineZoomIndex);
  const layout = useMemo(() => timelineLayout(timelineZoom), [timelineZoom]);
  const outputs = useMemo(
    () => outputCountGate(deviceId !== null, controller, selectedTimelineShow),
    // The gate reads the show only without a device; with one, its count does not change with edits.
    [deviceId, controller, deviceId === null ? selectedTimelineShow : null],
  );
  // Unchanged lanes and clips keep their objects from one build to the next,
  // and an edit that leaves the lanes' sources alone (a name, a length) builds nothing.
  const previousBuild = useRef<{ show: Show; count: number; lanes: TimelineLane[] } | null>(null);
  const timelineLanes = useMemo(() => {
    if (!selectedTimelineShow || !outputs.known || outputs.count === null) {
      previousBuild.current = null;
      return NO_LANES;
    }
    const previous = previousBuild.current;
    if (previous && previous.count === outputs.count && sameLaneSources(previous.show, selectedTimelineShow)) {
      previousBuild.current = { ...previous, show: selectedTimelineShow };
      return previous.lanes;
    }
    const before = previous?.count === outputs.count ? previous.lanes : NO_LANES;
    const lanes = keepLaneIdentity(before, buildTimelineLanes(selectedTimelineShow, outputs.count, before));
    previousBuild.current = { show: selectedTimelineShow, count: outputs.count, lanes };
    return lanes;
  }, [selectedTimelineShow, outputs]);

  const unsaved = useMemo(() => hasUnsavedChanges(doc, baseline), [doc, baseline]);
  const canControlTimelineDevice = deviceId !== null && gate.canControlTimelineDevice;

  const updateSelectedTimelineShow = useCallback(
    (change: (show: Show) => Show) =>
      setTimelineEditorResponse((current) => updateSelectedShow(current, selectedShowId, change)),
    [selectedShowId, setTimelineEditorResponse],
  );

  return {
    editor,
    timelineShowResponse,
    selectedTimelineShow,
    timelineDurationSeconds,
    timelineMarkers,
    timelineZoom,
    timelineZoomPercent: zoomPercent(timelineZoom),
    timelineGridTemplateColumns: layout.gridTemplateColumns,
    timelineScrollContentMinWidth: layout.scrollContentMinWidth,
    controllerOutputCount: outputs.count,
    controllerOutputsKnown: outputs.known,
    controllerBlockReason: outputs.blockReason,
    timelineLanes,
    timelineHasUnsavedChanges: unsaved,
    timelineTargetDevice: gate.timelineTargetDevice,
    route: gate.route,
    isBleRoute: gate.isBleRoute,
    bleReady: gate.bleReady,
    canControlTimelineDevice,
    canRunTimelineShow: canControlTimelineDevice && selectedTimelineShow !== null,
    canSaveTimeline: canControlTimelineDevice && doc !== null,
    timelineDeviceActiveCommand: gate.timelineDeviceActiveCommand,
    updateSelectedTimelineShow,
  };
}

/**
 * The device holds `doc` as its `file` now, written from the device's own
 * copy rather than from the document: where that file of that device is
 * open, under kept edits (a field's held text counts) it becomes the copy
 * they are over, before the load rule sees it in the cache.
 */
export function heldOnDevice(store: ShowEditorStore, deviceId: string, file: string, doc: ShowResponse): void {
  const state = latestEditorState(store);
  if (state.timelineDeviceId !== deviceId || showFileKey(state.selectedShowFilename) !== file) return;
  const open = writtenUnder(
    {
      document: state.timelineEditorResponse,
      baseline: state.timelineEditorBaseline,
      loaded: state.timelineEditorLoaded,
    },
    doc,
  );
  if (!open) return;
  state.setTimelineEditorBaseline(open.baseline);
  state.setTimelineEditorLoaded(open.loaded);
}

/** Whether a field of the Show Editor (one that holds a value: text, a number, a choice) has the focus. */
function editorFieldHasFocus(): boolean {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active.closest('.show-editor') === null) return false;
  if (active.isContentEditable || active instanceof HTMLTextAreaElement || active instanceof HTMLSelectElement)
    return true;
  return active instanceof HTMLInputElement && !NOT_FIELDS.has(active.type);
}

const NOT_FIELDS = new Set(['button', 'submit', 'reset', 'image', 'checkbox', 'radio', 'file', 'hidden']);
