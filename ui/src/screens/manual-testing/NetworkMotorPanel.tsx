// The motor over the network: live control that keeps the motor running only
// while this panel re-sends its run command.

import { useEffect } from 'react';

import type { DeviceOperations } from '../../routes';
import type { RouteId } from '../../stores/routes';
import { MotorOverloadProtection } from './MotorOverloadProtection';
import { SpeedSlider } from './SpeedSlider';
import {
  MOTOR_HEADING,
  MOTOR_LOCKED_TEXT,
  NetworkMotorController,
  networkMotorHint,
  networkMotorStatusText,
} from './motor';
import { useOwnedController, windowClock } from './useOwnedController';

export function NetworkMotorPanel({
  dispatch,
  canControl,
}: {
  dispatch: DeviceOperations & { deviceId: string | null; route: RouteId };
  canControl: boolean;
}) {
  const [controller, state] = useOwnedController(
    () =>
      new NetworkMotorController(
        (action, speed, direction) => dispatch.motorControl(action, speed, direction),
        windowClock,
      ),
    (c) => c.leave(),
    dispatch.deviceId,
  );
  useEffect(() => {
    if (!canControl) controller?.lostControl();
  }, [controller, canControl]);

  if (!canControl || !controller || !state) {
    return (
      <section className="panel mt-section motor-panel" aria-label={MOTOR_HEADING}>
        <h3>{MOTOR_HEADING}</h3>
        <p className="hint">{MOTOR_LOCKED_TEXT}</p>
      </section>
    );
  }
  return (
    <section className="panel mt-section motor-panel" aria-label={MOTOR_HEADING}>
      <h3>{MOTOR_HEADING}</h3>
      <div className="mt-row">
        <button type="button" onClick={() => (state.running ? void controller.stop() : controller.run())}>
          {state.running ? 'Stop' : 'Run'}
        </button>
        <span className="mt-status">
          {networkMotorStatusText(state.running, state.speed, state.direction, dispatch.route)}
        </span>
      </div>
      <SpeedSlider
        label="Speed"
        value={state.dragged ?? state.speed}
        onDrag={(v) => controller.drag(v)}
        onRelease={(v) => controller.release(v)}
      />
      <div className="mt-row" role="group" aria-label="Direction">
        <span>Direction</span>
        {(['forward', 'reverse'] as const).map((d) => (
          <button key={d} type="button" disabled={state.direction === d} onClick={() => controller.setDirection(d)}>
            {d}
          </button>
        ))}
      </div>
      <p className="hint">{networkMotorHint(dispatch.route)}</p>
      <h4>Overload Protection</h4>
      <MotorOverloadProtection deviceId={dispatch.deviceId} disabled={!canControl} />
      {state.error && <p className="mt-error">{state.error}</p>}
    </section>
  );
}
