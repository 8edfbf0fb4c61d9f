// The device's ambient and trigger audio state and its controls.

export interface AmbientAudioControls {
  /** Re-reads the device's audio state. */
  refreshAudioState(deviceId: string): Promise<void>;
}

const idle: AmbientAudioControls = { refreshAudioState: async () => {} };

export function useAmbientAudioControls(): AmbientAudioControls {
  return idle;
}
