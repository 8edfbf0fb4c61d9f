// Manual Testing's sub-tab bodies that other screens provide (LED
// strip, DMX, motor) and the mesh tab's button; each renders nothing until
// its screen fills it.

import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { DmxLiveControlsPanel } from './DmxLiveControlsPanel';
import { LedStripTab } from './LedStripTab';
import { MotorControllerTab } from './MotorControllerTab';

export function ManualTestingLedStrip({ deviceId }: { deviceId: string | null }) {
  const { canControlTimelineDevice } = useDeviceControlGate();
  return <LedStripTab timelineDeviceId={deviceId} canControl={canControlTimelineDevice} />;
}

export function ManualTestingDmx(_props: { deviceId: string | null }) {
  return <DmxLiveControlsPanel />;
}

export function ManualTestingMotor({ deviceId }: { deviceId: string | null }) {
  const { canControlTimelineDevice } = useDeviceControlGate();
  return <MotorControllerTab timelineDeviceId={deviceId} canControl={canControlTimelineDevice} />;
}

/** The mesh tab's button, shown by its screen for a mesh master with an answering slave. */
export function MeshTabButton(_props: { active: boolean; onSelect: () => void }) {
  return null;
}
