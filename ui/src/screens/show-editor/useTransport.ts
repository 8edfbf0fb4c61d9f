// The Show Editor's transport: Play, with its highlight while the show runs,
// Stop, and the recorder, with the reason they are blocked and the last
// failure they met. The screen holds it rather than the footer, which a
// folded Outputs section takes away while a recording may go on.

import { useEffect, useRef, useState } from 'react';

import { FALLBACK_RUN_TRIGGER, FALLBACK_STOP_ALL, protocolCommand } from '../../bridge/builtin-records';
import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { TimelineView } from '../../hooks/useTimelineView';
import { useBleStore } from '../../stores';
import type { TriggerTab } from '../../show/lanes';
import type { ShowEditorOperations } from './operations';
import { failureMessage, playHighlightMs, recordButton, transportBlockedReason, triggerIndexOf } from './rules';
import { useRecording } from './useRecording';

export interface TransportInputs {
  view: TimelineView;
  interaction: TimelineInteraction;
  activeTab: TriggerTab | null;
  ops: ShowEditorOperations;
  hasMotor: boolean;
}

const setStatus = (text: string) => useBleStore.getState().setScanMessage(text);

export function useTransport({ view, interaction, activeTab, ops, hasMotor }: TransportInputs) {
  const { selectedTimelineShow: show, route } = view;
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const savingShowDeviceId = useShowEditor((s) => s.savingShowDeviceId);
  const sendingCommandDeviceId = useBleStore((s) => s.sendingCommandDeviceId);
  const protocolInfo = useBleStore((s) => s.protocolInfo);
  const runTriggerCommand = protocolCommand(protocolInfo, 'RUN_TRIGGER', FALLBACK_RUN_TRIGGER);
  const stopAllCommand = protocolCommand(protocolInfo, 'STOP_ALL', FALLBACK_STOP_ALL);
  const [transportMessage, setTransportMessage] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const playTimer = useRef<number | null>(null);

  const blocked = transportBlockedReason({
    deviceId,
    sendingCommandDeviceId,
    savingShowDeviceId,
    canControl: view.canControlTimelineDevice,
    hasShow: show !== null,
    route,
  });

  const stopHighlight = () => {
    if (playTimer.current !== null) window.clearTimeout(playTimer.current);
    playTimer.current = null;
    setPlaying(false);
  };
  useEffect(() => () => stopHighlight(), []);

  // The highlight ends with a new device or file.
  const fileKey = activeTab?.filename ?? null;
  useEffect(() => stopHighlight(), [deviceId, fileKey]);

  const report = (action: string, error: unknown) => {
    console.error(`[show-editor] ${action} failed:`, error);
    const text = `${action} failed: ${failureMessage(error)}`;
    setStatus(text);
    setTransportMessage(text);
  };

  const stopDevice = () => {
    stopHighlight();
    if (!deviceId) return;
    ops.stop(stopAllCommand).catch((e: unknown) => report('Stop', e));
  };

  const play = () => {
    if (!deviceId) return;
    const index = triggerIndexOf(activeTab);
    stopHighlight();
    setPlaying(true);
    playTimer.current = window.setTimeout(
      () => {
        playTimer.current = null;
        setPlaying(false);
      },
      playHighlightMs(show, view.timelineDurationSeconds),
    );
    ops.play(runTriggerCommand, index).catch((e: unknown) => {
      stopHighlight();
      report('Play', e);
    });
  };

  const recording = useRecording(
    {
      deviceId,
      hasMotor,
      show,
      lengthSeconds: view.timelineDurationSeconds,
      updateShow: view.updateSelectedTimelineShow,
      newId: interaction.newId,
      ops,
      stopDevice,
      report: (text) => {
        setStatus(text);
        setTransportMessage(text);
      },
    },
    blocked !== null,
  );
  const record = recordButton(recording.phase, blocked);

  return {
    blocked,
    playing,
    play,
    stop: stopDevice,
    record,
    toggleRecord: recording.toggle,
    transportMessage,
    recording,
  };
}

export type Transport = ReturnType<typeof useTransport>;
