// Everything the timeline shows, derived from the show editor's state and the
// stores: the open file, its document, lanes, ruler and control gates.

import { useCallback, useEffect, useMemo, useRef } from 'react';

import type { BleDeviceSnapshot } from '../bridge/types';
import { useShowEditor, type ShowEditorValue } from '../providers/ShowEditorProvider';
import { routeOf, type RouteId } from '../routes/store';
import { useBleStore, useDeviceDataStore, useRouteStore } from '../stores';
import { zoomLevel, zoomPercent } from '../show/editing';
import { buildTimelineLanes, outputCountGate, rulerMarks, timelineLayout, type TimelineLane } from '../show/lanes';
import { showDurationSeconds, type Show, type ShowResponse } from '../show/model';
import {
  activeCommandOf,
  bleLinkReady,
  cachedDocumentOf,
  canControlDevice,
  hasUnsavedChanges,
  loadOpenFile,
  selectedShowIdFor,
  selectedShowOf,
  updateSelectedShow,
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
    setSelectedShowId,
    setSelectedTimelineClipId,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineContextMenu,
  } = editor;

  const snapshot = useBleStore((s) => s.scanSnapshot);
  const showCache = useDeviceDataStore((s) => s.deviceShowCache);
  const lastShows = useDeviceDataStore((s) => s.showResponsesByDevice);
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const routes = useRouteStore((s) => s.routeByDevice);
  const routeStatus = useRouteStore((s) => (deviceId ? s.statusByDevice[deviceId] : undefined));

  const timelineTargetDevice = useMemo(
    () => (deviceId ? (snapshot.discoveredDevices.find((d) => d.deviceId === deviceId) ?? null) : null),
    [snapshot, deviceId],
  );
  const timelineShowResponse = useMemo(
    () => cachedDocumentOf(deviceId, selectedShowFilename, showCache, lastShows),
    [deviceId, selectedShowFilename, showCache, lastShows],
  );

  // The load rule: a new device or a new cached object replaces the editor document.
  const loaded = useRef<OpenFile | null>(null);
  useEffect(() => {
    const next = { deviceId, cached: timelineShowResponse };
    const result = loadOpenFile(loaded.current, next);
    loaded.current = next;
    if (!result) return;
    setTimelineEditorResponse(result.document);
    setTimelineEditorBaseline(result.baseline);
    setSelectedTimelineClipId(null);
    setTimelineClipEditor(null);
    setTimelineClipEditorError(null);
    setTimelineContextMenu(null);
  }, [
    deviceId,
    timelineShowResponse,
    setTimelineEditorResponse,
    setTimelineEditorBaseline,
    setSelectedTimelineClipId,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineContextMenu,
  ]);

  useEffect(() => {
    setSelectedShowId((current) => selectedShowIdFor(doc, current));
  }, [doc, setSelectedShowId]);

  const selectedTimelineShow = useMemo(() => selectedShowOf(doc, selectedShowId), [doc, selectedShowId]);
  const timelineDurationSeconds = useMemo(() => showDurationSeconds(selectedTimelineShow), [selectedTimelineShow]);
  const timelineMarkers = useMemo(() => rulerMarks(timelineDurationSeconds), [timelineDurationSeconds]);
  const timelineZoom = zoomLevel(timelineZoomIndex);
  const layout = useMemo(() => timelineLayout(timelineZoom), [timelineZoom]);
  const gate = useMemo(
    () => outputCountGate(deviceId !== null, controller, selectedTimelineShow),
    // The gate reads the show only without a device; with one, its count does not change with edits.
    [deviceId, controller, deviceId === null ? selectedTimelineShow : null],
  );
  const timelineLanes = useMemo(
    () =>
      selectedTimelineShow && gate.known && gate.count !== null
        ? buildTimelineLanes(selectedTimelineShow, gate.count)
        : NO_LANES,
    [selectedTimelineShow, gate],
  );

  const unsaved = useMemo(() => hasUnsavedChanges(doc, baseline), [doc, baseline]);
  const route = routeOf(routes, deviceId);
  const isBleRoute = route === 'ble';
  const bleReady = bleLinkReady(timelineTargetDevice);
  const canControlTimelineDevice = deviceId !== null && canControlDevice(route, timelineTargetDevice, routeStatus);

  const updateSelectedTimelineShow = useCallback(
    (change: (show: Show) => Show) =>
      setTimelineEditorResponse((current) => updateSelectedShow(current, selectedShowId, change)),
    [selectedShowId, setTimelineEditorResponse],
  );

  return {
    editor,
    timelineTargetDevice,
    timelineShowResponse,
    selectedTimelineShow,
    timelineDurationSeconds,
    timelineMarkers,
    timelineZoom,
    timelineZoomPercent: zoomPercent(timelineZoom),
    timelineGridTemplateColumns: layout.gridTemplateColumns,
    timelineScrollContentMinWidth: layout.scrollContentMinWidth,
    controllerOutputCount: gate.count,
    controllerOutputsKnown: gate.known,
    controllerBlockReason: gate.blockReason,
    timelineLanes,
    timelineHasUnsavedChanges: unsaved,
    route,
    isBleRoute,
    bleReady,
    canControlTimelineDevice,
    canRunTimelineShow: canControlTimelineDevice && selectedTimelineShow !== null,
    canSaveTimeline: canControlTimelineDevice && doc !== null,
    timelineDeviceActiveCommand: activeCommandOf(timelineTargetDevice),
    updateSelectedTimelineShow,
  };
}
