// The LED strip sub-tab's state and handlers for the device open in the
// workspace; the rules are LedStripController's.

import { useEffect, useRef, useSyncExternalStore } from 'react';

import { bridge } from '../../bridge';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { refreshSnapshot, useBleStore } from '../../stores';
import { LedStripController } from './led-strip';

export function useLedStripControls() {
  const gate = useDeviceControlGate();
  const ops = useDeviceOperations();
  const latest = useRef({ gate, ops });
  latest.current = { gate, ops };

  const controller = useRef<LedStripController | null>(null);
  controller.current ??= new LedStripController({
    deviceId: () => latest.current.gate.timelineDeviceId,
    canControl: () => latest.current.gate.canControlTimelineDevice,
    isBle: () => latest.current.gate.isBleRoute,
    sendDeviceText: (id, text) => bridge.sendDeviceText(id, text),
    setLed: (args) => latest.current.ops.setLed(args),
    setScanSnapshot: (s) => useBleStore.getState().setScanSnapshot(s),
    refreshSnapshot,
    setScanMessage: (t) => useBleStore.getState().setScanMessage(t),
    setExclusive: (id) => useBleStore.getState().setBleExclusiveDeviceId(id),
  });
  const c = controller.current;
  const state = useSyncExternalStore(c.subscribe, () => c.snapshot);

  const snapshot = useBleStore((s) => s.scanSnapshot);
  useEffect(() => c.onSnapshot(snapshot), [c, snapshot]);

  // One read each time the tab is shown, as soon as the device takes commands.
  const read = useRef(false);
  useEffect(() => {
    if (read.current || !gate.canControlTimelineDevice) return;
    read.current = true;
    void c.handleGetLedState();
  }, [c, gate.canControlTimelineDevice]);

  return {
    ...state,
    setPixelIndex: c.setPixelIndex,
    setPixelR: c.setPixelR,
    setPixelG: c.setPixelG,
    setPixelB: c.setPixelB,
    setCountInput: c.setCountInput,
    handleLedSetState: c.handleLedSetState,
    handleLedSetPattern: c.handleLedSetPattern,
    handleLedSpeedFaster: c.handleLedSpeedFaster,
    handleLedSpeedSlower: c.handleLedSpeedSlower,
    handleLedSetPixel: c.handleLedSetPixel,
    handleLedSetCount: c.handleLedSetCount,
    handleGetLedState: c.handleGetLedState,
    handleLedFillColor: c.handleLedFillColor,
    setSolidPickerColor: c.setSolidPickerColor,
    handleLedFillPickerColor: c.handleLedFillPickerColor,
  };
}
