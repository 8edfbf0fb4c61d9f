// The Show Editor's recording: one recorder for the screen's life, its key
// handlers attached only while it is armed or recording, and its device
// calls over the open device's route.

import { useEffect, useRef, useState } from 'react';

import { Recorder, type MotorLink } from '../../show/recording';
import type { IdSource, Show } from '../../show/model';
import type { RecordPhase } from './rules';
import type { ShowEditorOperations } from './operations';

export interface RecordingInputs {
  deviceId: string | null;
  hasMotor: boolean;
  show: Show | null;
  lengthSeconds: number;
  updateShow: (change: (show: Show) => Show) => void;
  newId: IdSource;
  ops: ShowEditorOperations;
  stopDevice: () => void;
  /** Shows a failure on the status line and the transport message. */
  report: (text: string) => void;
}

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target.isContentEditable ||
    target.tagName === 'INPUT' ||
    target.tagName === 'TEXTAREA' ||
    target.tagName === 'SELECT'
  );
}

const errorMessage = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useRecording(inputs: RecordingInputs, blocked: boolean) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const [phase, setPhase] = useState<RecordPhase>('idle');

  const recorder = useRef<Recorder | null>(null);
  recorder.current ??= new Recorder({
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
    sleep: (ms) => new Promise((r) => window.setTimeout(r, ms)),
    newId: () => latest.current.newId(),
    show: () => ({ show: latest.current.show, lengthSeconds: latest.current.lengthSeconds }),
    updateShow: (change) => latest.current.updateShow(change),
    live(outputId, on) {
      const { deviceId, ops, report } = latest.current;
      if (!deviceId) return;
      ops.recording.output(outputId, on).catch((e: unknown) => report(`Output control failed: ${errorMessage(e)}`));
    },
    playTriggerAudio(path, storage) {
      const { deviceId, ops, report } = latest.current;
      if (!deviceId) return;
      ops.recording
        .triggerAudio(path, storage)
        .catch((e: unknown) => report(`Trigger audio failed: ${errorMessage(e)}`));
    },
    get motor(): MotorLink | null {
      const { deviceId, hasMotor, ops } = latest.current;
      if (!deviceId || !hasMotor) return null;
      return ops.recording.motor();
    },
    stopDevice: () => latest.current.stopDevice(),
    onPhase: setPhase,
    log: (line, detail) => console.warn(line, detail),
  });
  const rec = recorder.current;

  // A blocked transport disarms.
  useEffect(() => {
    if (blocked) rec.disarm();
  }, [blocked, rec]);

  // Keys are listened to only while armed or recording.
  useEffect(() => {
    if (phase === 'idle') return;
    const down = (e: KeyboardEvent) => {
      if (inTextField(e.target)) return;
      if (rec.keyDown(e.key, e.repeat)) e.preventDefault();
    };
    const up = (e: KeyboardEvent) => {
      if (inTextField(e.target)) return;
      if (rec.keyUp(e.key)) e.preventDefault();
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
    };
  }, [phase, rec]);

  // Leaving the screen ends the recording without committing the motor.
  useEffect(() => () => rec.dispose(), [rec]);

  return { phase, toggle: () => rec.toggle(), disarm: () => rec.disarm() };
}
