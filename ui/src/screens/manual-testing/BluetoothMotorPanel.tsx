// The motor over Bluetooth: the driver's settings one command at a time, its
// status polled while it runs, and the motor left stopped when the panel goes.

import { useEffect } from 'react';

import { bridge } from '../../bridge';
import { LimitHint, MotorLimitForm } from './MotorLimitForm';
import { SpeedSlider } from './SpeedSlider';
import {
  BLE_LIMIT_HINT_LEAD,
  BluetoothMotorController,
  MOTOR_HEADING,
  MOTOR_LOCKED_TEXT,
  NO_MOTOR_TEXT,
  activeLimitsText,
  bleMotorStatusText,
  faultMarks,
} from './motor';
import { useOwnedController, windowClock } from './useOwnedController';

export function BluetoothMotorPanel({
  timelineDeviceId,
  canControl,
}: {
  timelineDeviceId: string | null;
  canControl: boolean;
}) {
  const [controller, state] = useOwnedController(
    () => (timelineDeviceId ? new BluetoothMotorController(bridge, timelineDeviceId, windowClock) : null),
    (c) => void c.leave(),
    timelineDeviceId,
  );
  const unlocked = timelineDeviceId !== null && canControl;
  useEffect(() => controller?.setUnlocked(unlocked), [controller, unlocked]);

  const body = () => {
    if (!unlocked || !controller || !state) return <p className="hint">{MOTOR_LOCKED_TEXT}</p>;
    const { status: s, busy } = state;
    if (state.detected === 'no') {
      return (
        <div className="mt-row">
          <span>{NO_MOTOR_TEXT}</span>
          <button type="button" disabled={busy} onClick={() => void controller.retry()}>
            {busy ? 'Detecting…' : '↺ Retry'}
          </button>
        </div>
      );
    }
    if (!s) return <p className="hint">{busy ? 'Detecting motor…' : 'Probing…'}</p>;
    const marks = faultMarks(s);
    const dial = s.potMode;
    const marked = dial ? ' (dial-controlled)' : '';
    return (
      <>
        <div className="mt-row">
          <button type="button" disabled={busy} onClick={() => void controller.setEnabled(!s.enabled)}>
            {s.enabled ? 'Disable' : 'Enable'}
          </button>
          <span className="mt-status">{bleMotorStatusText(s)}</span>
          {marks && (
            <>
              <span className="mt-fault">{marks.mark}</span>
              <button type="button" disabled={busy} onClick={() => void controller.resetFault()}>
                {marks.button}
              </button>
            </>
          )}
          <button type="button" disabled={busy} onClick={() => void controller.retry()}>
            ↺ Refresh
          </button>
        </div>
        <div className="mt-row">
          <label>
            <input
              type="checkbox"
              checked={dial}
              disabled={busy}
              onChange={(e) => void controller.setPotMode(e.target.checked)}
            />{' '}
            Enable Dial (pot throttle)
          </label>
          {dial && <span className="mt-status">Dial: {Math.round(s.potMv)} mV</span>}
          {dial && !s.enabled && <span className="hint">Enable the motor for the dial to drive.</span>}
        </div>
        <SpeedSlider
          label={`Speed${marked}`}
          value={state.dragged ?? s.speed ?? 0}
          disabled={busy || dial}
          onDrag={controller.drag}
          onRelease={(v) => void controller.releaseSpeed(v)}
        />
        <div className="mt-row" role="group" aria-label="Direction">
          <span>Direction{marked}</span>
          {(['forward', 'reverse'] as const).map((d) => (
            <button
              key={d}
              type="button"
              disabled={busy || dial || s.direction === d}
              onClick={() => void controller.setDirection(d)}
            >
              {d}
            </button>
          ))}
        </div>
        <h4>Overload Protection</h4>
        <MotorLimitForm status={s} busy={busy} disabled={false} onApply={(l) => void controller.applyLimits(l)} />
        <p className="mt-status">{activeLimitsText(s)}</p>
        <LimitHint lead={BLE_LIMIT_HINT_LEAD} />
      </>
    );
  };

  return (
    <section className="panel mt-section motor-panel" aria-label={MOTOR_HEADING}>
      <h3>{MOTOR_HEADING}</h3>
      {body()}
      {unlocked && state?.error && <p className="mt-error">{state.error}</p>}
    </section>
  );
}
