// The whole bridge over one transport: the guarded command call, a wrapper
// per command, the device-text helpers over the Bluetooth sender and the
// host's own operations. The page uses the one made at start (index.ts);
// tests and stores that want another road make their own.

import { commandWrappers } from './commands';
import { bluetoothSender, deviceTextWrappers } from './device-text';
import { hostOperations } from './framework';
import { commandCaller } from './invoke';
import type { Transport } from './transport';

export function createBridge(transport: Transport | null) {
  const invokeCommand = commandCaller(transport);
  const bluetooth = bluetoothSender(invokeCommand);
  return {
    /** The host the bridge talks to, or null in a plain browser. */
    activeTransport: (): Transport | null => transport,
    invokeCommand,
    /** Device commands over Bluetooth. */
    bluetooth,
    ...hostOperations(transport),
    ...commandWrappers(invokeCommand),
    ...deviceTextWrappers(bluetooth),
  };
}

export type Bridge = ReturnType<typeof createBridge>;
