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

/** The sentence of an operation that a later part of the interface provides. */
export const notAvailableText = (operation: string) => `${operation} is not available in this build yet`;

/**
 * Stand-ins for operations not built yet: each says so on the status line
 * (or, for the ones that answer, fails with that sentence) and never
 * pretends to have done its work.
 */
export function placeholderOperations(setMessage: (text: string) => void): ShowEditorOperations {
  const fails = (operation: string) => () => Promise.reject(new Error(notAvailableText(operation)));
  const says = (operation: string) => () => setMessage(notAvailableText(operation));
  return {
    runTrigger: fails('runTrigger'),
    runShow: fails('runShow'),
    stopShow: fails('stopShow'),
    playAudio: fails('playAudio'),
    liveOutput: fails('liveOutput'),
    setOutput: fails('setOutput'),
    executeSaveTriggerToDevice: says('executeSaveTriggerToDevice'),
    handleToggleShowEnabled: says('handleToggleShowEnabled'),
    handleSendCommand: says('handleSendCommand'),
    handleInitTriggerFromController: says('handleInitTriggerFromController'),
    handleReboot: says('handleReboot'),
    handleOpenLocalFile: says('handleOpenLocalFile'),
    handleSaveToLocalFile: says('handleSaveToLocalFile'),
    handleSaveToDeviceLibrary: says('handleSaveToDeviceLibrary'),
    onOpenTriggerLibrary: says('onOpenTriggerLibrary'),
  };
}
