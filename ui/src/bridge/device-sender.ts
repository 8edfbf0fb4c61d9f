// How device commands reach one device, whatever the road. The Bluetooth
// sender (device-text.ts) is the one road today; another road implements the
// same interface, so that the callers need not change.

/** A device command road; `Answer` is what a sent text answers on that road. */
export interface DeviceSender<Answer> {
  /** Sends one device text command ("NAME" or "NAME:value") and waits for the device. */
  sendText(deviceId: string, text: string): Promise<Answer>;
  /** One write of a momentary control, without waiting for a reply. */
  sendQuick(deviceId: string, text: string): Promise<void>;
  /** Writes a whole file to the device at `path`, in stages. */
  writeStaged(deviceId: string, path: string, content: string): Promise<Answer>;
  /**
   * The device's reply to `command` in an answer of `sendText`: none unless it
   * belongs to that command and, when `payloadRequired`, is not empty.
   */
  replyOf(answer: Answer, deviceId: string, command: string, payloadRequired: boolean): string | null;
}
