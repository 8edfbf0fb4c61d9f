// Manual Testing's Output Controls: the fault notice, the current reading
// toolbar and one row per output with its state, switch, momentary button,
// PWM frequency and last reading. Keys 1–9 and 0 hold outputs while it is open.

import { useEffect, useRef } from 'react';

import type { JsonValue, RegisteredDevice } from '../../bridge/types';
import {
  amperageForOutput,
  ampsText,
  cloudAlertThreshold,
  momentaryKeys,
  outputNumber,
  pwmFieldValue,
} from '../../devices/manual-outputs';
import type { useManualTestingControls } from '../../hooks/useManualTestingControls';
import { BusyButton } from '../controls/BusyButton';
import { TextInput } from '../controls/TextInput';
import { OutputFaultNotice } from '../notices/FaultNotices';

type Controls = ReturnType<typeof useManualTestingControls>;

export function OutputControls({
  controls,
  liveOutput,
  cloudDevices,
  alertConfigByDevice,
}: {
  controls: Controls;
  liveOutput: (outputId: string, on: boolean) => Promise<void>;
  cloudDevices: readonly RegisteredDevice[];
  alertConfigByDevice: Readonly<Record<string, JsonValue>>;
}) {
  const { outputs, timelineDeviceId: deviceId, canControlTimelineDevice: canControl } = controls;
  const threshold = cloudAlertThreshold(controls.system, cloudDevices, alertConfigByDevice);

  // The held keys follow the latest list and road; they are let go when the
  // tab closes, the device changes or control is lost.
  const live = useRef({ outputs, liveOutput });
  live.current = { outputs, liveOutput };
  useEffect(() => {
    if (!deviceId || !canControl) return;
    const keys = momentaryKeys(
      () => live.current.outputs,
      (id, on) => live.current.liveOutput(id, on),
    );
    window.addEventListener('keydown', keys.keyDown);
    window.addEventListener('keyup', keys.keyUp);
    return () => {
      window.removeEventListener('keydown', keys.keyDown);
      window.removeEventListener('keyup', keys.keyUp);
      keys.releaseAll();
    };
  }, [deviceId, canControl]);

  if (outputs.length === 0) return <p>No outputs found in controller configuration.</p>;
  const momentary = (id: string, on: boolean) => {
    liveOutput(id, on).catch((e: unknown) => console.warn(`[manual-testing] momentary ${id} failed:`, e));
  };
  return (
    <div className="output-controls">
      <OutputFaultNotice deviceId={deviceId} />
      <div className="output-controls-toolbar">
        <BusyButton busy={controls.manualOutputAmperageLoading} onClick={() => void controls.handleGetOutputAmperage()}>
          {controls.manualOutputAmperageLoading ? 'Reading…' : '⚡ Refresh Amperage'}
        </BusyButton>
        {threshold !== null && <span className="chip">Alert threshold: {threshold} A</span>}
      </div>
      <table className="output-table">
        <thead>
          <tr>
            <th scope="col">Output</th>
            <th scope="col">State</th>
            <th scope="col">Action</th>
            <th scope="col">PWM Hz (0=off)</th>
            <th scope="col">Amperage</th>
          </tr>
        </thead>
        <tbody>
          {outputs.map((id) => {
            const on = controls.manualOutputStates[id] === 'on';
            const armed = controls.manualOutputPwmMode[id] ?? false;
            const amps = amperageForOutput(controls.manualOutputAmperage, id);
            const alert = typeof amps === 'number' && threshold !== null && amps > threshold;
            const label = `Output ${outputNumber(id)}`;
            return (
              <tr key={id} className={`${alert ? 'output-row-alert' : ''}${armed ? ' output-row-pwm' : ''}`}>
                <th scope="row">{label}</th>
                <td>
                  <span className={`status-dot ${on ? 'connected' : 'disconnected'}`} aria-hidden="true" />{' '}
                  {on ? 'ON' : 'OFF'}
                </td>
                <td className="output-actions">
                  <button
                    type="button"
                    aria-label={`${on ? 'Turn OFF' : 'Turn ON'} ${label}`}
                    onClick={() => void (on ? controls.handleManualOutputOff(id) : controls.handleManualOutputOn(id))}
                  >
                    {on ? 'Turn OFF' : 'Turn ON'}
                  </button>
                  <button
                    type="button"
                    aria-label={`Momentary ${label}`}
                    onPointerDown={(e) => {
                      e.currentTarget.setPointerCapture?.(e.pointerId);
                      momentary(id, true);
                    }}
                    onPointerUp={() => momentary(id, false)}
                    onPointerCancel={() => momentary(id, false)}
                  >
                    Momentary
                  </button>
                </td>
                <td>
                  <TextInput
                    type="number"
                    min={0}
                    max={10000}
                    step={1}
                    aria-label={`PWM Hz of ${label}`}
                    value={controls.manualOutputPwmFreq[id] ?? 0}
                    onChange={(e) => controls.setPwmFreq(id, pwmFieldValue(e.target.value))}
                  />
                </td>
                <td
                  className={alert ? 'tone-high' : undefined}
                  title={alert ? `Exceeds threshold of ${threshold} A` : undefined}
                >
                  {alert ? '⚠ ' : ''}
                  {ampsText(amps)}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
