// The live-audio command queue: level changes go to the device one at a time,
// in call order, and of several values of one level given while that level is
// on its way only the latest follows it, so a slider drag never floods the link.

import { buildProtocolCommandText } from '../bridge/helpers';
import { errorText } from '../bridge/invoke';
import type { BleServiceStatus, ProtocolCommand } from '../bridge/types';
import type { RouteId } from '../stores/routes';

export interface QueuedAudioCommand {
  command: ProtocolCommand;
  value: number;
  successMessage: string;
}

/** The queue's shared holders: the chain of work, the names on their way, the latest waiting value per name. */
export interface AudioQueueHolders {
  chain: { current: Promise<void> };
  inFlight: { current: Set<string> };
  pending: { current: Map<string, QueuedAudioCommand> };
}

export interface AudioQueueEnv {
  holders: AudioQueueHolders;
  openDevice(): { deviceId: string | null; route: RouteId; controllable: boolean; activeCommand: string | null };
  /** `audio_control` on the open device's network route. */
  audioControl(action: string, value: number): Promise<unknown>;
  sendDeviceText(deviceId: string, text: string): Promise<BleServiceStatus>;
  setSnapshot(snapshot: BleServiceStatus): void;
  refreshSnapshot(): Promise<void>;
  say(text: string): void;
}

export function emptyAudioQueue(): AudioQueueHolders {
  return { chain: { current: Promise.resolve() }, inFlight: { current: new Set() }, pending: { current: new Map() } };
}

/** Drops all queued work: a fresh chain, no name on its way, no waiting value. */
export function resetAudioQueue(holders: AudioQueueHolders): void {
  // Steps still running hold the old containers: emptied, they send nothing after.
  holders.inFlight.current.clear();
  holders.pending.current.clear();
  holders.chain.current = Promise.resolve();
  holders.inFlight.current = new Set();
  holders.pending.current = new Map();
}

/** A fresh chain only: names on their way and waiting values stay. */
export function restartAudioChain(holders: AudioQueueHolders): void {
  holders.chain.current = Promise.resolve();
}

const NETWORK_ACTIONS: Record<string, string> = { SET_VOLUME: 'volume', SET_BASS: 'bass', SET_TREBLE: 'treble' };

/**
 * Queues one level command; answers the step's promise, or nothing when the
 * call was refused or only replaced the waiting value of its name.
 */
export function sendAudioCommand(
  env: AudioQueueEnv,
  command: ProtocolCommand,
  value: number,
  successMessage: string,
  force = false,
): Promise<void> | undefined {
  const open = env.openDevice();
  if (!open.deviceId || !open.controllable || (!force && open.activeCommand)) return undefined;
  const { holders } = env;
  const name = command.name;
  if (holders.inFlight.current.has(name)) {
    holders.pending.current.set(name, { command, value, successMessage });
    return undefined;
  }
  const inFlight = holders.inFlight.current;
  const pending = holders.pending.current;
  inFlight.add(name);
  const deviceId = open.deviceId;
  const route = open.route;
  const step = async () => {
    try {
      if (route !== 'ble') {
        const action = NETWORK_ACTIONS[name];
        if (!action) {
          env.say(`${name} is only available over Bluetooth.`);
          return;
        }
        await env.audioControl(action, value);
      } else {
        env.setSnapshot(await env.sendDeviceText(deviceId, buildProtocolCommandText(command, String(value))));
      }
      env.say(successMessage);
    } catch (e) {
      await env.refreshSnapshot();
      env.say(`${name} failed: ${errorText(e)}`);
    }
  };
  const run = holders.chain.current.then(step, step);
  holders.chain.current = run;
  return run.then(() => {
    // After a reset these are the emptied old containers, so nothing follows.
    inFlight.delete(name);
    const next = pending.get(name);
    if (!next) return;
    pending.delete(name);
    return sendAudioCommand(env, next.command, next.value, next.successMessage, force);
  });
}
