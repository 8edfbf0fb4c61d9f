// The dialogs the Show Editor opens over the whole screen: the recorder's
// prompt while it is armed, and the motor's options. An output lane's options
// and fault alerts open in its own row.

import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { TimelineView } from '../../hooks/useTimelineView';
import { RecordArmDialog } from '../dialogs/TimelineDialogs';
import { MotorOptionsDialog } from './slots';
import type { Transport } from './useTransport';

export function EditorDialogs({
  view,
  interaction,
  recording,
  hasMotor,
  motorOptionsOpen,
  setMotorOptionsOpen,
}: {
  view: TimelineView;
  interaction: TimelineInteraction;
  recording: Transport['recording'];
  hasMotor: boolean;
  motorOptionsOpen: boolean;
  setMotorOptionsOpen: (open: boolean) => void;
}) {
  const show = view.selectedTimelineShow;
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  return (
    <>
      {recording.phase === 'armed' && <RecordArmDialog onCancel={recording.disarm} />}
      {motorOptionsOpen && hasMotor && (
        <MotorOptionsDialog
          resetEnabled={show?.motorReset?.enabled === true}
          resetDirection={show?.motorReset?.direction === 'B' ? 'B' : 'A'}
          parkEnabled={show?.motorReset?.park === true}
          postDelayEnabled={show?.postDelayEnabled === true}
          onChangeReset={interaction.updateMotorReset}
          onClose={() => setMotorOptionsOpen(false)}
          deviceId={deviceId}
          canControl={view.canControlTimelineDevice}
        />
      )}
    </>
  );
}
