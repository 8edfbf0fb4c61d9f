// The device's library of trigger programs.

export function useTriggerLibrary(): void {}
