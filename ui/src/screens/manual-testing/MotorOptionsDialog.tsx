// The Show Editor's motor options of a trigger program: reset to start with
// its direction and park, and the device's overload protection. It edits the
// program in the editor only; saving the trigger stores it.

import type { MotorReset } from '../../bridge/show-records';
import { Modal, ModalHeader } from '../dialogs/Modal';
import { MotorOverloadProtection } from './MotorOverloadProtection';

export interface MotorOptionsDialogProps {
  resetEnabled: boolean;
  resetDirection: 'A' | 'B';
  parkEnabled: boolean;
  postDelayEnabled: boolean;
  onChangeReset: (change: Partial<MotorReset>) => void;
  onClose: () => void;
  deviceId: string | null;
  canControl: boolean;
}

export const RESET_EXPLANATION =
  'After the trigger ends, the motor runs in the selected direction during the post-delay cooldown to return to its start position.';
export const POST_DELAY_NEEDED = ' Enable the Post-delay cooldown in Trigger Options for this to run.';

function Switch({ label, on, onFlip }: { label: string; on: boolean; onFlip: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`switch${on ? ' on' : ''}`}
      onClick={onFlip}
    >
      {on ? 'On' : 'Off'}
    </button>
  );
}

/** The reset-to-start options of the program: what the dialog edits in the editor. */
export function MotorResetOptions({
  resetEnabled,
  resetDirection,
  parkEnabled,
  postDelayEnabled,
  onChangeReset,
}: Omit<MotorOptionsDialogProps, 'onClose' | 'deviceId' | 'canControl'>) {
  return (
    <>
      <div className="field">
        <span>Reset to start</span>
        <Switch label="Reset to start" on={resetEnabled} onFlip={() => onChangeReset({ enabled: !resetEnabled })} />
      </div>
      {resetEnabled && (
        <>
          <div className="field" role="group" aria-label="Direction">
            <span>Direction</span>
            <div className="mt-row">
              {(['A', 'B'] as const).map((d) => (
                <button
                  key={d}
                  type="button"
                  aria-pressed={resetDirection === d}
                  className={resetDirection === d ? 'active' : undefined}
                  onClick={() => onChangeReset({ direction: d })}
                >
                  Direction {d}
                </button>
              ))}
            </div>
          </div>
          <div className="field">
            <span>Park at limit switch</span>
            <Switch
              label="Park at limit switch"
              on={parkEnabled}
              onFlip={() => onChangeReset({ park: !parkEnabled })}
            />
            <span className="hint">
              With Park on, the motor stops as soon as its limit switch is reached instead of running the full
              post-delay window. Requires a motor fitted with a park/limit switch.
            </span>
          </div>
        </>
      )}
      <p className="hint">
        {RESET_EXPLANATION}
        {resetEnabled && !postDelayEnabled && POST_DELAY_NEEDED}
      </p>
    </>
  );
}

export function MotorOptionsDialog(props: MotorOptionsDialogProps) {
  const { onClose } = props;
  return (
    <Modal label="Reset to start" onClose={onClose} className="motor-options">
      <ModalHeader eyebrow="Motor options" title="Reset to start" close={onClose} />
      <div className="modal-body">
        <MotorResetOptions {...props} />
        <div className="modal-eyebrow">Overload protection (device setting)</div>
        <MotorOverloadProtection deviceId={props.deviceId} disabled={!props.canControl} />
      </div>
      <footer className="modal-footer">
        <button type="button" onClick={onClose}>
          Done
        </button>
      </footer>
    </Modal>
  );
}
