// The live-audio command queue of the provider, bound to the open device.

import { useMemo } from 'react';

import {
  resetAudioQueue,
  restartAudioChain,
  sendAudioCommand,
  type AudioQueueEnv,
  type AudioQueueHolders,
} from '../audio/queue';
import { bridge } from '../bridge';
import type { ProtocolCommand } from '../bridge/types';
import { operationsFor, routes } from '../routes';
import { refreshSnapshot, useBleStore } from '../stores';
import { useAmbientBrowser } from './useAmbientBrowser';
import { useShowEditorStore } from './useShowEditor';
import { openDeviceNow } from './useStorageBrowser';

export interface AmbientCommandQueue {
  send(command: ProtocolCommand, value: number, successMessage: string, force?: boolean): Promise<void> | undefined;
  /** Drops everything queued: a fresh chain, no names in flight, no waiting values. */
  reset(): void;
  /** A fresh chain only. */
  restartChain(): void;
}

export function useAmbientCommandQueue(): AmbientCommandQueue {
  const { ambientCommandQueueRef, ambientInFlightRef, ambientPendingRef } = useAmbientBrowser();
  const editor = useShowEditorStore();
  return useMemo(() => {
    const holders: AudioQueueHolders = {
      chain: ambientCommandQueueRef,
      inFlight: ambientInFlightRef,
      pending: ambientPendingRef,
    };
    const env: AudioQueueEnv = {
      holders,
      openDevice: () => openDeviceNow(editor),
      audioControl: (action, value) =>
        operationsFor(routes.operations, editor.getState().timelineDeviceId).audioControl(action, value),
      sendDeviceText: (id, text) => bridge.sendDeviceText(id, text),
      setSnapshot: (snapshot) => useBleStore.getState().setScanSnapshot(snapshot),
      refreshSnapshot: async () => void (await refreshSnapshot()),
      say: (text) => useBleStore.getState().setScanMessage(text),
    };
    return {
      send: (command, value, successMessage, force = false) =>
        sendAudioCommand(env, command, value, successMessage, force),
      reset: () => resetAudioQueue(holders),
      restartChain: () => restartAudioChain(holders),
    };
  }, [ambientCommandQueueRef, ambientInFlightRef, ambientPendingRef, editor]);
}
