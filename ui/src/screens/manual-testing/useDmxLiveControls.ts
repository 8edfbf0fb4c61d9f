// The DMX sub-tab's state and handlers for the device open in the workspace;
// the rules are DmxController's.

import { useRef, useSyncExternalStore } from 'react';

import { bridge } from '../../bridge';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { refreshSnapshot, useBleStore } from '../../stores';
import { DmxController } from './dmx';

export function useDmxLiveControls() {
  const gate = useDeviceControlGate();
  const latest = useRef(gate);
  latest.current = gate;

  const controller = useRef<DmxController | null>(null);
  controller.current ??= new DmxController({
    deviceId: () => latest.current.timelineDeviceId,
    canControl: () => latest.current.canControlTimelineDevice,
    isBle: () => latest.current.isBleRoute,
    sendDeviceText: (id, text) => bridge.sendDeviceText(id, text),
    setScanSnapshot: (s) => useBleStore.getState().setScanSnapshot(s),
    refreshSnapshot,
    setScanMessage: (t) => useBleStore.getState().setScanMessage(t),
  });
  const c = controller.current;
  const state = useSyncExternalStore(c.subscribe, () => c.snapshot);

  return {
    ...state,
    canControl: gate.canControlTimelineDevice,
    handleDmxAllOff: c.handleDmxAllOff,
    handleDmxDimmerChange: c.handleDmxDimmerChange,
    handleDmxColorChange: c.handleDmxColorChange,
    handleDmxStrobeToggle: c.handleDmxStrobeToggle,
    handleDmxStrobeDurationChange: c.handleDmxStrobeDurationChange,
    handleDmxStrobeHzChange: c.handleDmxStrobeHzChange,
    handleDmxStrobeUseColorToggle: c.handleDmxStrobeUseColorToggle,
  };
}
