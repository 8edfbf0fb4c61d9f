// The device's software current limit: its reading, fault marks, the limit
// form and the fault reset, over the open device's route.

import { useEffect } from 'react';

import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { useRouteStore } from '../../stores';
import { routeOf } from '../../stores/routes';
import { LimitHint, MotorLimitForm } from './MotorLimitForm';
import {
  DEVICE_LIMIT_HINT_LEAD,
  NO_MOTOR_TEXT,
  OverloadController,
  UNAVAILABLE_TEXT,
  faultMarks,
  overloadReadingText,
} from './motor';
import { useOwnedController, windowClock } from './useOwnedController';

export function MotorOverloadProtection({ deviceId, disabled }: { deviceId: string | null; disabled: boolean }) {
  const ops = useDeviceOperations();
  const route = useRouteStore((s) => routeOf(s.routeByDevice, deviceId));
  const [controller, state] = useOwnedController(
    () => new OverloadController(ops, windowClock),
    (c) => c.dispose(),
    `${deviceId ?? ''}|${route}`,
  );
  useEffect(() => controller?.setActive(!disabled && deviceId !== null), [controller, disabled, deviceId]);

  if (!deviceId) return <p className="hint">Connect to the device to change motor limits.</p>;
  if (!controller || !state) return null;
  const error = state.error && <p className="mt-error">{state.error}</p>;
  if (state.presence === 'unavailable') return <p className="hint">{UNAVAILABLE_TEXT}</p>;
  if (state.presence === 'absent') return <p className="hint">{NO_MOTOR_TEXT}</p>;
  const s = state.status;
  if (!s) {
    return (
      <div className="motor-overload">
        <p className="hint">Reading motor status…</p>
        {error}
      </div>
    );
  }
  const marks = faultMarks(s);
  return (
    <div className="motor-overload">
      <div className="mt-row">
        <span className={s.enabled ? 'mt-status' : 'mt-status dim'}>{overloadReadingText(s)}</span>
        {marks && (
          <>
            <span className="mt-fault">{marks.mark}</span>
            <button type="button" disabled={disabled || state.busy} onClick={() => void controller.resetFault()}>
              {marks.button}
            </button>
          </>
        )}
      </div>
      <MotorLimitForm
        status={s}
        busy={state.busy}
        disabled={disabled}
        onApply={(l) => void controller.applyLimits(l)}
      />
      <LimitHint lead={DEVICE_LIMIT_HINT_LEAD} />
      {error}
    </div>
  );
}
