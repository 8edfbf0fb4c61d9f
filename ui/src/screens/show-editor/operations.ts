// What the Show Editor asks of the rest of the interface: the route-aware
// device operations it plays, stops and records through, and the transfer
// and file operations whose buttons it shows. The root hands them in.

import type { ProtocolCommand } from '../../bridge/types';
import type { MotorLink } from '../../show/recording';

/** The recorder's device calls over the open device's route; the route's own rules are the operations'. */
export interface RecordingOperations {
  output(output: string, on: boolean): Promise<void>;
  triggerAudio(path: string, storage: string): Promise<void>;
  /** The motor that follows the device's dial, where the route carries it; null elsewhere. */
  motor(): MotorLink | null;
}

export interface ShowEditorOperations {
  // Route-aware device operations of the open device.
  /** Plays the show, or one trigger of it, with the protocol's run command; raises a failure the screen reports. */
  play(command: ProtocolCommand, trigger: number | null): Promise<unknown>;
  /** Stops the show and the outputs with the protocol's stop command. */
  stop(command: ProtocolCommand): Promise<unknown>;
  /** What the recorder sends while recording. */
  recording: RecordingOperations;

  // Transfer.
  executeSaveTriggerToDevice(filename: string): Promise<void> | void;
  handleToggleShowEnabled(): Promise<void> | void;
  handleSendCommand(entry: ProtocolCommand, value: string): Promise<void> | void;
  handleInitTriggerFromController(deviceId: string, filename: string): Promise<void> | void;
  handleReboot(): Promise<void> | void;

  // Files and the device library.
  handleOpenLocalFile(): Promise<void> | void;
  handleSaveToLocalFile(): Promise<void> | void;
  handleSaveToDeviceLibrary(): Promise<void> | void;
  onOpenTriggerLibrary(): void;
}
