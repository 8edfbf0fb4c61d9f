// Sends the edited show or trigger file to the device.

export function useShowTransfer(): void {}
