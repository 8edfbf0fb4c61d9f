// Manual Testing's sub-tab bodies that other screens provide (LED
// strip, DMX, motor, the device mesh) and the mesh tab's button.

import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { DmxLiveControlsPanel } from './DmxLiveControlsPanel';
import { LedStripTab } from './LedStripTab';
import { MotorControllerTab } from './MotorControllerTab';
import { MeshSlaveControls, useMeshControlsOffered } from '../mesh/MeshSlaveControls';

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

/** The mesh tab's button, shown for a mesh master with an answering slave. */
export function MeshTabButton(props: { offered: boolean; active: boolean; onSelect: () => void }) {
  if (!props.offered) return null;
  return (
    <button
      type="button"
      role="tab"
      aria-selected={props.active}
      className={props.active ? 'active' : ''}
      onClick={props.onSelect}
    >
      Mesh
    </button>
  );
}

export function ManualTestingMesh({ deviceId }: { deviceId: string | null }) {
  return <MeshSlaveControls deviceId={deviceId} />;
}

export { useMeshControlsOffered };
