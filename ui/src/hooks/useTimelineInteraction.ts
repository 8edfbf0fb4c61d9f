// Pointer and keyboard editing on the timeline: adding by double-click,
// dragging and resizing clips, the context menu and the two editing dialogs,
// zoom, DMX fixtures, lane switches, the motor curve and Clear Triggers.

import { useCallback, useEffect, useMemo, useRef, type MouseEvent, type PointerEvent } from 'react';

import { useShowEditorStore } from './useShowEditor';
import { useBleStore } from '../stores';
import {
  ADJUSTED_MESSAGE,
  clipEditorFor,
  OUTPUT_NAME_REQUIRED,
  renamedMessage,
  renameOutput,
  saveClipEditor,
  type TimelineClipEditor,
} from '../show/dialog-rules';
import {
  addDmxFixture,
  addSequence,
  applyDrag,
  applyLightning,
  clearTriggers,
  commitMotorCurve,
  dragDeltaSeconds,
  generateLightning,
  laneSequences,
  mergeMotorReset,
  mergeSound,
  overlapsAny,
  removeDmxFixture,
  removeSequence,
  setDmxHasWhite,
  updateDmxChannelMap,
  zoomIn,
  zoomOut,
  type DragMode,
  type DragState,
} from '../show/editing';
import { lanesHoldClip, type TimelineClip, type TimelineLane } from '../show/lanes';
import {
  clipSourceKey,
  hasSequenceId,
  NEW_EVENT_SECONDS,
  round3,
  sequenceIdSource,
  type ClipSource,
  type DmxChannelKey,
  type MotorReset,
  type Show,
} from '../show/model';
import type { TimelineView } from './useTimelineView';

const CONTEXT_MENU_RIGHT = 180;
const CONTEXT_MENU_BOTTOM = 80;
const CONTEXT_MENU_INSET = 8;

/** Where the context menu opens: inside the window by its margins. */
export function contextMenuPosition(x: number, y: number, width: number, height: number) {
  return {
    x: Math.max(CONTEXT_MENU_INSET, Math.min(x, width - CONTEXT_MENU_RIGHT)),
    y: Math.max(CONTEXT_MENU_INSET, Math.min(y, height - CONTEXT_MENU_BOTTOM)),
  };
}

const sameSource = (a: ClipSource | null | undefined, b: ClipSource | null | undefined) =>
  !!a && !!b && JSON.stringify(a) === JSON.stringify(b);

const message = (text: string) => useBleStore.getState().setScanMessage(text);

export function useTimelineInteraction(view: TimelineView) {
  const {
    editor,
    selectedTimelineShow: show,
    timelineLanes,
    timelineDurationSeconds,
    updateSelectedTimelineShow,
  } = view;
  const {
    timelineDeviceId,
    selectedShowId,
    timelineOutputNameEditor,
    timelineContextMenu,
    timelineEditorResponse,
    dmxAddressInput,
    setSelectedTimelineClipId,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineOutputNameEditor,
    setTimelineOutputNameEditorError,
    setTimelineContextMenu,
    setTimelineEditorResponse,
    setTimelineZoomIndex,
    setDmxAddressInput,
  } = editor;
  // The show, its lanes and its document as of the latest render, which the
  // handlers read here rather than keep in their closures: a handler kept
  // from an earlier render (its inputs unchanged) would otherwise keep that
  // render's whole document alive after another file replaced it.
  const latest = useRef({ show, timelineLanes, doc: timelineEditorResponse });
  latest.current = { show, timelineLanes, doc: timelineEditorResponse };
  const newId = useMemo(() => sequenceIdSource(), []);
  // The drag lives in the store, where only the clip it names reads it.
  const store = useShowEditorStore();
  const { setTimelineInteraction } = store.getState();
  // The event dialog's state changes with every key typed into it: the
  // handlers read it when they run, so the typing renders the dialog alone.
  const clipEditorNow = useCallback(() => store.getState().timelineClipEditor as TimelineClipEditor | null, [store]);
  const drag = useRef<DragState | null>(null);

  // ---- Bookkeeping ----

  // A new device or show ends the drag and closes every dialog.
  useEffect(() => {
    drag.current = null;
    setTimelineInteraction(null);
    setTimelineClipEditor(null);
    setTimelineClipEditorError(null);
    setTimelineOutputNameEditor(null);
    setTimelineOutputNameEditorError(null);
    setTimelineContextMenu(null);
  }, [
    timelineDeviceId,
    selectedShowId,
    setTimelineInteraction,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineOutputNameEditor,
    setTimelineOutputNameEditorError,
    setTimelineContextMenu,
  ]);

  // What points at a clip or output that no longer exists lets go of it.
  // The selection is looked for only when the lanes change (an edit of a
  // name leaves them as they were), in the one lane its id names.
  useEffect(() => {
    const selected = store.getState().selectedTimelineClipId;
    if (selected !== null && !lanesHoldClip(latest.current.timelineLanes, selected)) setSelectedTimelineClipId(null);
  }, [timelineLanes, store, setSelectedTimelineClipId]);
  useEffect(() => {
    const { show } = latest.current;
    const exists = (source: ClipSource | undefined) =>
      !!show && !!source && !!laneSequences(show, source)?.some((s) => hasSequenceId(s, source.sequenceId));
    const clipEditor = clipEditorNow();
    if (clipEditor && !exists(clipEditor.source)) {
      setTimelineClipEditor(null);
      setTimelineClipEditorError(null);
    }
    if (timelineOutputNameEditor && !show?.outputs.some((o) => o.outputId === timelineOutputNameEditor.outputId)) {
      setTimelineOutputNameEditor(null);
      setTimelineOutputNameEditorError(null);
    }
    if (timelineContextMenu && !exists(timelineContextMenu.source as ClipSource)) setTimelineContextMenu(null);
  }, [
    show,
    clipEditorNow,
    timelineOutputNameEditor,
    timelineContextMenu,
    setTimelineClipEditor,
    setTimelineClipEditorError,
    setTimelineOutputNameEditor,
    setTimelineOutputNameEditorError,
    setTimelineContextMenu,
  ]);

  // The context menu closes on any click and on Escape, listened to only while it is open.
  useEffect(() => {
    if (!timelineContextMenu) return;
    const close = () => setTimelineContextMenu(null);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('click', close);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('click', close);
      window.removeEventListener('keydown', onKey);
    };
  }, [timelineContextMenu, setTimelineContextMenu]);

  // ---- Adding, opening, selecting ----

  const handleTimelineTrackDoubleClick = useCallback(
    (event: MouseEvent<HTMLElement>, lane: TimelineLane) => {
      const { show } = latest.current;
      if (!show) return;
      if ((event.target as Element).closest?.('.timeline-clip')) return;
      const rect = event.currentTarget.getBoundingClientRect();
      if (rect.width === 0) return;
      const x = Math.min(Math.max(event.clientX - rect.left, 0), rect.width);
      const start = round3((x / rect.width) * timelineDurationSeconds);
      const list = laneSequences(show, lane.target) ?? [];
      if (overlapsAny(list, null, start, NEW_EVENT_SECONDS)) {
        message(`Cannot add an overlapping event on ${lane.label}.`);
        return;
      }
      const sequenceId = newId();
      updateSelectedTimelineShow((s) =>
        addSequence(s, lane.target, { id: sequenceId, start, duration: NEW_EVENT_SECONDS }),
      );
      setSelectedTimelineClipId(clipSourceKey({ ...lane.target, sequenceId } as ClipSource));
      setTimelineContextMenu(null);
      setTimelineClipEditor(null);
      setTimelineClipEditorError(null);
    },
    [
      timelineDurationSeconds,
      newId,
      updateSelectedTimelineShow,
      setSelectedTimelineClipId,
      setTimelineContextMenu,
      setTimelineClipEditor,
      setTimelineClipEditorError,
    ],
  );

  const handleTimelineClipDoubleClick = useCallback(
    (event: MouseEvent<HTMLElement>, clip: TimelineClip, lane: TimelineLane) => {
      event.preventDefault();
      event.stopPropagation();
      setSelectedTimelineClipId(clip.id);
      setTimelineContextMenu(null);
      setTimelineClipEditorError(null);
      setTimelineOutputNameEditor(null);
      setTimelineOutputNameEditorError(null);
      setTimelineClipEditor(clipEditorFor(clip, lane, latest.current.show));
    },
    [
      setSelectedTimelineClipId,
      setTimelineContextMenu,
      setTimelineClipEditorError,
      setTimelineOutputNameEditor,
      setTimelineOutputNameEditorError,
      setTimelineClipEditor,
    ],
  );

  const handleTimelineClipContextMenu = useCallback(
    (event: MouseEvent<HTMLElement>, clip: TimelineClip) => {
      event.preventDefault();
      event.stopPropagation();
      setSelectedTimelineClipId(clip.id);
      setTimelineClipEditor(null);
      setTimelineClipEditorError(null);
      setTimelineOutputNameEditor(null);
      setTimelineOutputNameEditorError(null);
      setTimelineContextMenu({
        source: clip.source,
        ...contextMenuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight),
      });
    },
    [
      setSelectedTimelineClipId,
      setTimelineClipEditor,
      setTimelineClipEditorError,
      setTimelineOutputNameEditor,
      setTimelineOutputNameEditorError,
      setTimelineContextMenu,
    ],
  );

  // ---- Drag ----

  const handleTimelinePointerDown = useCallback(
    (event: PointerEvent<HTMLElement>, clip: TimelineClip, mode: DragMode) => {
      const { show } = latest.current;
      if (event.button !== 0 || !show) return;
      event.preventDefault();
      event.stopPropagation();
      const track = event.currentTarget.closest('.timeline-track');
      drag.current = {
        pointerId: event.pointerId,
        clipId: clip.id,
        showId: show.id,
        mode,
        source: clip.source,
        originClientX: event.clientX,
        trackWidth: track ? track.getBoundingClientRect().width : 0,
        timelineDurationSeconds,
        initialStart: clip.start,
        initialDuration: clip.duration,
      };
      setSelectedTimelineClipId(clip.id);
      setTimelineInteraction({ clipId: clip.id, mode });
    },
    [timelineDurationSeconds, setSelectedTimelineClipId, setTimelineInteraction],
  );

  useEffect(() => {
    const move = (e: globalThis.PointerEvent) => {
      const d = drag.current;
      if (!d || e.pointerId !== d.pointerId) return;
      const delta = dragDeltaSeconds(d, e.clientX);
      setTimelineEditorResponse((doc) => (doc ? applyDrag(doc, d, delta) : doc));
    };
    const end = (e: globalThis.PointerEvent) => {
      if (!drag.current || e.pointerId !== drag.current.pointerId) return;
      drag.current = null;
      setTimelineInteraction(null);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
    };
  }, [setTimelineEditorResponse, setTimelineInteraction]);

  // ---- Dialogs ----

  const closeClipEditor = useCallback(() => {
    setTimelineClipEditor(null);
    setTimelineClipEditorError(null);
  }, [setTimelineClipEditor, setTimelineClipEditorError]);

  const saveClipEditorEvent = useCallback(() => {
    const { show } = latest.current;
    const clipEditor = clipEditorNow();
    if (!show || !clipEditor) return;
    const result = saveClipEditor(show, clipEditor);
    if (result.kind === 'error') {
      setTimelineClipEditorError(result.message);
      return;
    }
    updateSelectedTimelineShow(() => result.show);
    if (result.show !== show && result.adjusted) message(ADJUSTED_MESSAGE);
    setSelectedTimelineClipId(clipSourceKey(clipEditor.source));
    closeClipEditor();
  }, [
    clipEditorNow,
    updateSelectedTimelineShow,
    setTimelineClipEditorError,
    setSelectedTimelineClipId,
    closeClipEditor,
  ]);

  const deleteEvent = useCallback(
    (source: ClipSource) => {
      updateSelectedTimelineShow((s) => removeSequence(s, source));
      setSelectedTimelineClipId((id) => (id === clipSourceKey(source) ? null : id));
    },
    [updateSelectedTimelineShow, setSelectedTimelineClipId],
  );

  const deleteClipEditorEvent = useCallback(() => {
    const clipEditor = clipEditorNow();
    if (!clipEditor) return;
    deleteEvent(clipEditor.source);
    if (sameSource(timelineContextMenu?.source as ClipSource, clipEditor.source)) setTimelineContextMenu(null);
    closeClipEditor();
  }, [clipEditorNow, timelineContextMenu, deleteEvent, setTimelineContextMenu, closeClipEditor]);

  const deleteContextMenuEvent = useCallback(() => {
    if (!timelineContextMenu) return;
    const source = timelineContextMenu.source as ClipSource;
    deleteEvent(source);
    setTimelineContextMenu(null);
    if (sameSource(clipEditorNow()?.source, source)) setTimelineClipEditor(null);
    setTimelineClipEditorError(null);
  }, [
    timelineContextMenu,
    clipEditorNow,
    deleteEvent,
    setTimelineContextMenu,
    setTimelineClipEditor,
    setTimelineClipEditorError,
  ]);

  const openTimelineOutputNameEditor = useCallback(
    (lane: TimelineLane) => {
      if (lane.target.kind !== 'output') return;
      setTimelineContextMenu(null);
      setTimelineClipEditor(null);
      setTimelineClipEditorError(null);
      setTimelineOutputNameEditorError(null);
      setTimelineOutputNameEditor({
        outputId: lane.target.outputId,
        outputLabel: lane.label || lane.target.outputId,
        nameInput: lane.label,
      });
    },
    [
      setTimelineContextMenu,
      setTimelineClipEditor,
      setTimelineClipEditorError,
      setTimelineOutputNameEditorError,
      setTimelineOutputNameEditor,
    ],
  );

  const closeOutputNameEditor = useCallback(() => {
    setTimelineOutputNameEditor(null);
    setTimelineOutputNameEditorError(null);
  }, [setTimelineOutputNameEditor, setTimelineOutputNameEditorError]);

  const saveOutputName = useCallback(() => {
    if (!latest.current.show || !timelineOutputNameEditor) return;
    const name = timelineOutputNameEditor.nameInput.trim();
    if (name === '') {
      setTimelineOutputNameEditorError(OUTPUT_NAME_REQUIRED);
      return;
    }
    updateSelectedTimelineShow((s) => renameOutput(s, timelineOutputNameEditor.outputId, name));
    message(renamedMessage(timelineOutputNameEditor.outputLabel, name));
    closeOutputNameEditor();
  }, [timelineOutputNameEditor, updateSelectedTimelineShow, setTimelineOutputNameEditorError, closeOutputNameEditor]);

  // ---- Zoom ----

  const handleTimelineZoomIn = useCallback(() => setTimelineZoomIndex(zoomIn), [setTimelineZoomIndex]);
  const handleTimelineZoomOut = useCallback(() => setTimelineZoomIndex(zoomOut), [setTimelineZoomIndex]);

  // ---- DMX ----

  const handleAddDmxDevice = useCallback(() => {
    const { show } = latest.current;
    if (!show) return;
    const result = addDmxFixture(show, dmxAddressInput);
    updateSelectedTimelineShow(() => result.show);
    setDmxAddressInput(result.fieldText);
  }, [dmxAddressInput, updateSelectedTimelineShow, setDmxAddressInput]);

  const handleRemoveDmxDevice = useCallback(
    (address: number) => updateSelectedTimelineShow((s) => removeDmxFixture(s, address)),
    [updateSelectedTimelineShow],
  );
  const handleUpdateDmxChannelMap = useCallback(
    (address: number, map: Partial<Record<DmxChannelKey, unknown>>) =>
      updateSelectedTimelineShow((s) => updateDmxChannelMap(s, address, map)),
    [updateSelectedTimelineShow],
  );
  const handleSetDmxHasWhite = useCallback(
    (address: number, hasWhite: boolean) => updateSelectedTimelineShow((s) => setDmxHasWhite(s, address, hasWhite)),
    [updateSelectedTimelineShow],
  );
  const handleGenerateLightning = useCallback(
    (address: number, intensity: number) =>
      updateSelectedTimelineShow((s) =>
        applyLightning(s, address, generateLightning(timelineDurationSeconds, intensity, Math.random, newId)),
      ),
    [updateSelectedTimelineShow, timelineDurationSeconds, newId],
  );

  // ---- Lane switches ----

  const handleToggleTimelineOutputEnabled = useCallback(
    (lane: TimelineLane) => {
      const target = lane.target;
      if (target.kind !== 'output') return;
      const enabled = !lane.enabled;
      updateSelectedTimelineShow((s) => ({
        ...s,
        outputs: s.outputs.map((o) => (o.outputId === target.outputId ? { ...o, enabled } : o)),
      }));
      message(`${lane.label} ${enabled ? 'enabled' : 'disabled'} in the show editor. Save to persist.`);
    },
    [updateSelectedTimelineShow],
  );

  const handleUpdateTimelineOutputPwmFreq = useCallback(
    (outputId: string, pwmFreqHz: number) =>
      updateSelectedTimelineShow((s) => {
        const o = s.outputs.find((x) => x.outputId === outputId);
        if (!o || o.pwmFreqHz === pwmFreqHz) return s;
        return { ...s, outputs: s.outputs.map((x) => (x === o ? { ...x, pwmFreqHz } : x)) };
      }),
    [updateSelectedTimelineShow],
  );

  const handleToggleTriggerEnabled = useCallback(
    (lane: TimelineLane) => {
      const enabled = !lane.enabled;
      updateSelectedTimelineShow((s) => mergeSound(s, 'trigger', { enabled }));
      message(`Trigger audio ${enabled ? 'enabled' : 'disabled'} in the show editor. Save to persist.`);
    },
    [updateSelectedTimelineShow],
  );

  const handleToggleAmbientEnabled = useCallback(() => {
    const { show } = latest.current;
    if (!show) return;
    const enabled = show.sounds?.ambient?.enabled === false;
    updateSelectedTimelineShow((s) => mergeSound(s, 'ambient', { enabled }));
    message(`Ambient audio ${enabled ? 'enabled' : 'disabled'} in the show editor. Save to persist.`);
  }, [updateSelectedTimelineShow]);

  // ---- Motor ----

  const commitMotor = useCallback(
    (samples: readonly number[]) => updateSelectedTimelineShow((s) => commitMotorCurve(s, samples)),
    [updateSelectedTimelineShow],
  );
  const clearMotor = useCallback(
    () => updateSelectedTimelineShow((s) => ((s.motor ?? []).length === 0 && s.motor ? s : { ...s, motor: [] })),
    [updateSelectedTimelineShow],
  );
  const updateMotorReset = useCallback(
    (change: Partial<MotorReset>) => updateSelectedTimelineShow((s: Show) => mergeMotorReset(s, change)),
    [updateSelectedTimelineShow],
  );

  // ---- Clear Triggers ----

  const handleClearTriggers = useCallback(() => {
    const { doc } = latest.current;
    if (!doc) return;
    setTimelineEditorResponse(clearTriggers(doc));
    setSelectedTimelineClipId(null);
    setTimelineClipEditor(null);
    setTimelineClipEditorError(null);
    message('Cleared all trigger sequences.');
  }, [setTimelineEditorResponse, setSelectedTimelineClipId, setTimelineClipEditor, setTimelineClipEditorError]);

  return {
    handleTimelineTrackDoubleClick,
    handleTimelineClipDoubleClick,
    handleTimelineClipContextMenu,
    handleTimelinePointerDown,
    closeClipEditor,
    saveClipEditorEvent,
    deleteClipEditorEvent,
    deleteContextMenuEvent,
    openTimelineOutputNameEditor,
    closeOutputNameEditor,
    saveOutputName,
    handleTimelineZoomIn,
    handleTimelineZoomOut,
    handleAddDmxDevice,
    handleRemoveDmxDevice,
    handleUpdateDmxChannelMap,
    handleSetDmxHasWhite,
    handleGenerateLightning,
    handleToggleTimelineOutputEnabled,
    handleUpdateTimelineOutputPwmFreq,
    handleToggleTriggerEnabled,
    handleToggleAmbientEnabled,
    commitMotor,
    clearMotor,
    updateMotorReset,
    handleClearTriggers,
    newId,
  };
}

export type TimelineInteraction = ReturnType<typeof useTimelineInteraction>;
