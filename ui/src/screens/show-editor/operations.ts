// What the Show Editor asks of the rest of the interface: the route-aware
// device operations it plays, stops and records through, and the transfer
// and file operations whose buttons it shows. The root hands them in.

import type { ProtocolCommand } from '../../bridge/types';

export interface ShowEditorOperations {
  // Route-aware device operations of the open device.
  runTrigger(index: number): Promise<unknown>;
  runShow(): Promise<unknown>;
  stopShow(): Promise<unknown>;
  playAudio(args: { path: string; storage: string }): Promise<unknown>;
  liveOutput(output: string, on: boolean): Promise<unknown>;
  setOutput(output: string, on: boolean): Promise<unknown>;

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
