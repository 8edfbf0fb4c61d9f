// The state and handlers of Manual Testing's outputs: the open device's
// outputs, what the user set for each (state, PWM frequency) and the last
// current reading, kept while the panel is shown and keyed by output id only.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { bridge } from '../bridge';
import { outputSettingsJson, outputThresholdsFromJson, setThresholdAt } from '../bridge/replies';
import {
  manualOutputActions,
  manualOutputIds,
  snapshotAmperage,
  type AmperageMap,
  type OutputState,
  type ThresholdRoad,
} from '../devices/manual-outputs';
import type { DeviceOperations } from '../routes';
import { useBleStore, useDeviceDataStore } from '../stores';
import { refreshSnapshot } from '../stores';
import { useDeviceControlGate } from './useDeviceControlGate';
import { useDeviceOperations } from './useDeviceOperations';
import { useManualTestingAudio } from './useManualTestingAudio';

type ByOutput<T> = Record<string, T>;

const setStatus = (text: string) => useBleStore.getState().setScanMessage(text);

export function useManualTestingControls() {
  const gate = useDeviceControlGate();
  const ops = useDeviceOperations();
  const deviceId = gate.timelineDeviceId;
  const system = useDeviceDataStore((s) => (deviceId ? s.systemByDevice[deviceId] : undefined)) ?? null;
  const controllerPayload =
    useDeviceDataStore((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined)) ?? null;
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined)) ?? null;
  const snapshot = useBleStore((s) => s.scanSnapshot);
  const audio = useManualTestingAudio();

  const [manualOutputStates, setManualOutputStates] = useState<ByOutput<OutputState>>({});
  const [manualOutputPwmFreq, setManualOutputPwmFreq] = useState<ByOutput<number>>({});
  const [manualOutputPwmMode, setManualOutputPwmMode] = useState<ByOutput<boolean>>({});
  const [manualOutputAmperage, setManualOutputAmperage] = useState<AmperageMap>({});
  const [manualOutputAmperageLoading, setManualOutputAmperageLoading] = useState(false);

  const outputs = useMemo(() => manualOutputIds(controllerPayload ?? controller), [controllerPayload, controller]);

  // The handlers read the latest values through one reference, so each click
  // acts on what the screen shows now.
  const latest = useRef({
    gate,
    ops,
    manualOutputStates,
    manualOutputPwmFreq,
    manualOutputPwmMode,
    manualOutputAmperageLoading,
  });
  latest.current = {
    gate,
    ops,
    manualOutputStates,
    manualOutputPwmFreq,
    manualOutputPwmMode,
    manualOutputAmperageLoading,
  };
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const actions = useMemo(
    () =>
      manualOutputActions({
        deviceId: () => latest.current.gate.timelineDeviceId,
        canControl: () => latest.current.gate.canControlTimelineDevice,
        route: () => latest.current.gate.route,
        quick: (id, text) => bridge.sendDeviceTextQuick(id, text),
        setOutput: (output, on, hz) => latest.current.ops.setOutput(output, on, null, hz),
        getOutputAmperage: () => latest.current.ops.getOutputAmperage(),
        pwm: (id) => ({
          hz: latest.current.manualOutputPwmFreq[id] ?? 0,
          armed: latest.current.manualOutputPwmMode[id] ?? false,
        }),
        state: (id) => latest.current.manualOutputStates[id] ?? 'off',
        setState: (id, state) => setManualOutputStates((m) => ({ ...m, [id]: state })),
        setAmperage: setManualOutputAmperage,
        setReading: (reading) => {
          latest.current.manualOutputAmperageLoading = reading;
          setManualOutputAmperageLoading(reading);
        },
        reading: () => latest.current.manualOutputAmperageLoading,
        status: setStatus,
        applySnapshot: (s) => useBleStore.getState().setScanSnapshot(s),
        refreshSnapshot: () => refreshSnapshot(),
        log: (line) => console.warn(line),
        later: (fn, ms) => {
          const t = setTimeout(() => {
            timers.current.delete(t);
            fn();
          }, ms);
          timers.current.add(t);
        },
      }),
    [],
  );

  // A reading that arrives in the scan snapshot, by whichever path, is shown.
  useEffect(() => {
    if (!deviceId) return;
    const reading = snapshotAmperage(snapshot, deviceId);
    if (reading === 'none') return;
    latest.current.manualOutputAmperageLoading = false;
    setManualOutputAmperageLoading(false);
    if (reading) setManualOutputAmperage(reading);
  }, [snapshot, deviceId]);

  const setPwmFreq = useCallback((outputId: string, hz: number) => {
    setManualOutputPwmFreq((m) => ({ ...m, [outputId]: hz }));
    setManualOutputPwmMode((m) => ({ ...m, [outputId]: hz > 0 }));
  }, []);

  return {
    canControlTimelineDevice: gate.canControlTimelineDevice,
    timelineDeviceActiveCommand: gate.timelineDeviceActiveCommand,
    isBleRoute: gate.isBleRoute,
    timelineDeviceId: deviceId,
    system,
    controller,
    controllerPayload,
    outputs,
    manualOutputStates,
    setManualOutputStates,
    manualOutputPwmFreq,
    setManualOutputPwmFreq,
    manualOutputPwmMode,
    setManualOutputPwmMode,
    manualOutputAmperage,
    setManualOutputAmperage,
    manualOutputAmperageLoading,
    setManualOutputAmperageLoading,
    setPwmFreq,
    ...actions,
    ...audio,
  };
}

/** The over-current thresholds' road for the open device: Bluetooth commands, else the settings file. */
export function thresholdRoad(deviceId: string, isBle: boolean, ops: DeviceOperations): ThresholdRoad {
  return {
    isBle: () => isBle,
    readBle: () => bridge.readOutputThresholds(deviceId),
    writeBle: (thresholds) => bridge.writeOutputThresholds(deviceId, thresholds),
    readFile: (path) => ops.readFile(path),
    writeFile: (path, content, encoding) => ops.writeFile(path, content, encoding),
    fromJson: outputThresholdsFromJson,
    toJson: outputSettingsJson,
    setAt: setThresholdAt,
  };
}
