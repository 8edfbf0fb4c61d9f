// The timeline dialogs' rules: the event dialog's state and its save, the
// output name dialog's save, and the kind names of the dialog titles.

import { fitSequence, laneSequences, retimeSequence } from './editing';
import type { LaneTone, TimelineClip, TimelineLane } from './lanes';
import { hasSequenceId, round3, type ClipSource, type Show } from './model';

export interface TimelineClipEditor {
  source: ClipSource;
  laneLabel: string;
  tone: LaneTone | 'ambient';
  startInput: string;
  durationInput: string;
  speedInput?: string;
}

export const KIND_NAMES: Record<string, string> = {
  output: 'Output',
  'output-pwm': 'Output (PWM)',
  ambient: 'Ambient audio',
  trigger: 'Trigger audio',
  'dmx-red': 'DMX red',
  'dmx-green': 'DMX green',
  'dmx-blue': 'DMX blue',
  'dmx-white': 'DMX white',
  'dmx-strobe': 'DMX strobe',
};

/** A number as a field shows it: three decimals at most, no trailing zeros. */
export const fieldNumber = (x: number) => String(round3(x));

/** The event dialog's state for a clip of a lane. */
export function clipEditorFor(clip: TimelineClip, lane: TimelineLane, show: Show | null): TimelineClipEditor {
  const editor: TimelineClipEditor = {
    source: clip.source,
    laneLabel: lane.label,
    tone: clip.tone,
    startInput: fieldNumber(clip.start),
    durationInput: fieldNumber(clip.duration),
  };
  if (clip.tone === 'dmx-strobe') {
    const event = show
      ? laneSequences(show, clip.source)?.find((s) => hasSequenceId(s, clip.source.sequenceId))
      : undefined;
    editor.speedInput = String(event?.speed ?? 0);
  }
  return editor;
}

export type ClipSaveResult = { kind: 'error'; message: string } | { kind: 'saved'; show: Show; adjusted: boolean };

const START_ERROR = 'Start time must be 0 or greater.';
const DURATION_ERROR = 'Duration must be at least 0.25s.';
export const ADJUSTED_MESSAGE = 'Adjusted the event to fit between adjacent events.';

const fieldValue = (text: string) => (text.trim() === '' ? 0 : Number(text));

/** Save event: the typed values checked, fitted against the lane and applied (or refused by the retime). */
export function saveClipEditor(show: Show, editor: TimelineClipEditor): ClipSaveResult {
  const start = fieldValue(editor.startInput);
  if (!Number.isFinite(start) || start < 0) return { kind: 'error', message: START_ERROR };
  const duration = fieldValue(editor.durationInput);
  if (!Number.isFinite(duration) || duration < 0.25) return { kind: 'error', message: DURATION_ERROR };
  const lane = laneSequences(show, editor.source) ?? [];
  const fit = fitSequence(lane, editor.source.sequenceId, round3(start), round3(duration));
  let speed: number | undefined;
  if (editor.source.kind === 'dmx-strobe') {
    const typed = Number(editor.speedInput ?? '');
    speed =
      Number.isFinite(typed) && (editor.speedInput ?? '').trim() !== ''
        ? Math.min(Math.max(Math.round(typed), 0), 255)
        : 0;
  }
  return {
    kind: 'saved',
    show: retimeSequence(show, editor.source, fit.start, fit.duration, speed),
    adjusted: fit.adjusted,
  };
}

export const OUTPUT_NAME_REQUIRED = 'Output name is required.';

/** The output renamed (the same show when the name is already its own). */
export function renameOutput(show: Show, outputId: string, name: string): Show {
  let changed = false;
  const outputs = show.outputs.map((o) => {
    if (o.outputId !== outputId || o.name === name) return o;
    changed = true;
    return { ...o, name };
  });
  return changed ? { ...show, outputs } : show;
}

export const renamedMessage = (label: string, name: string) =>
  `Renamed ${label} to ${name} in the show editor. Save to persist.`;
