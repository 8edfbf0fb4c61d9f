// Manual Testing's sub-tab bodies that other screens provide (audio, LED
// strip, DMX, motor) and the mesh tab's button; each renders nothing until
// its screen fills it.

export function ManualTestingAudio(_props: { deviceId: string | null }) {
  return null;
}

export function ManualTestingLedStrip(_props: { deviceId: string | null }) {
  return null;
}

export function ManualTestingDmx(_props: { deviceId: string | null }) {
  return null;
}

export function ManualTestingMotor(_props: { deviceId: string | null }) {
  return null;
}

/** The mesh tab's button, shown by its screen for a mesh master with an answering slave. */
export function MeshTabButton(_props: { active: boolean; onSelect: () => void }) {
  return null;
}
