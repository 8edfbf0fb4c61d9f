// The main timeline's lanes: a row for each output and for the trigger audio,
// each with its name, switch and options, then the motor's row with its
// speed curve. Before a show is open, the empty canvas stands in.

import { memo, useContext } from 'react';

import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { TimelineView } from '../../hooks/useTimelineView';
import type { TimelineLane } from '../../show/lanes';
import type { EditorActions } from './actions';
import { OutputAlertButton, OutputAlertsDialog, OutputOptionsDialog } from './slots';
import {
  EditorActionsContext,
  EmptyTimelineCanvas,
  LaneSwitch,
  LaneTrack,
  MotorCurveEditor,
  TimelineGrid,
  TimelineRuler,
  type TimelineFrame,
} from './Timeline';

export function OutputLanes({
  view,
  interaction,
  frame,
  mainLanes,
  heading,
  hasMotor,
  optionsOutput,
  alertsOutput,
  closeOptions,
  closeAlerts,
  setMotorOptionsOpen,
}: {
  view: TimelineView;
  interaction: TimelineInteraction;
  frame: TimelineFrame;
  mainLanes: TimelineLane[];
  heading: string;
  hasMotor: boolean;
  /** The lane whose output options dialog is open. */
  optionsOutput: string | null;
  /** The lane whose fault alerts dialog is open. */
  alertsOutput: string | null;
  closeOptions: () => void;
  closeAlerts: () => void;
  setMotorOptionsOpen: (open: boolean) => void;
}) {
  const show = view.selectedTimelineShow;
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  return (
    <>
      <p className="hint">
        {show
          ? 'Double-click an empty lane to add an event, double-click a clip to edit it, right-click a clip to delete it, and use the output toggle to enable or disable a output lane. Changes stay local until you save.'
          : 'Start on the timeline, then use the Devices menu to scan for hardware and load a show into this canvas.'}
      </p>
      {show ? (
        <TimelineGrid frame={frame} label="Timeline" ruler={<TimelineRuler frame={frame} heading={heading} />}>
          {mainLanes.map((lane, i) => (
            <MainLaneRow
              key={lane.id}
              lane={lane}
              position={i}
              markers={frame.markers}
              lengthSeconds={frame.lengthSeconds}
              gridTemplateColumns={frame.gridTemplateColumns}
              deviceId={deviceId}
              canControl={view.canControlTimelineDevice}
              optionsOpen={optionsOutput === lane.id}
              alertsOpen={alertsOutput === lane.id}
              closeOptions={closeOptions}
              closeAlerts={closeAlerts}
              changePwmFreq={interaction.handleUpdateTimelineOutputPwmFreq}
            />
          ))}
          {hasMotor && (
            <div className="timeline-row motor-row" style={{ gridTemplateColumns: frame.gridTemplateColumns }}>
              <div className="timeline-label-cell">
                <strong>Motor</strong>
                <button type="button" onClick={() => setMotorOptionsOpen(true)}>
                  Options
                </button>
                {show.motorReset?.enabled && (
                  <span className="lane-note">{`Reset: Direction ${show.motorReset.direction}`}</span>
                )}
                {(show.motor?.length ?? 0) > 0 && (
                  <button type="button" onClick={interaction.clearMotor}>
                    Clear
                  </button>
                )}
              </div>
              <div className="timeline-track motor-track">
                {frame.markers.map((m, k) => (
                  <span
                    key={k}
                    className="timeline-grid-line"
                    style={{ left: `${(m / frame.lengthSeconds) * 100}%` }}
                  />
                ))}
                <MotorCurveEditor
                  speeds={show.motor?.[0]?.speeds}
                  lengthSeconds={frame.lengthSeconds}
                  onCommit={interaction.commitMotor}
                />
              </div>
            </div>
          )}
        </TimelineGrid>
      ) : (
        <EmptyTimelineCanvas />
      )}
    </>
  );
}

/**
 * One row of the main timeline: the lane's label column and its track. It is
 * drawn again only when its lane or what it shows of the screen changes, not
 * when another lane is edited.
 */
const MainLaneRow = memo(function MainLaneRow({
  lane,
  position,
  markers,
  lengthSeconds,
  gridTemplateColumns,
  deviceId,
  canControl,
  optionsOpen,
  alertsOpen,
  closeOptions,
  closeAlerts,
  changePwmFreq,
}: {
  lane: TimelineLane;
  position: number;
  markers: readonly number[];
  lengthSeconds: number;
  gridTemplateColumns: string;
  deviceId: string | null;
  canControl: boolean;
  optionsOpen: boolean;
  alertsOpen: boolean;
  closeOptions: () => void;
  closeAlerts: () => void;
  changePwmFreq: (outputId: string, hz: number) => void;
}) {
  const actions = useContext(EditorActionsContext) as EditorActions;
  const name = lane.label || 'Unnamed output';
  return (
    <div className={`timeline-row${lane.enabled ? '' : ' disabled'}`} style={{ gridTemplateColumns }}>
      <div className="timeline-label-cell">
        {lane.target.kind === 'output' ? (
          <>
            <button
              type="button"
              className="lane-name"
              title={name}
              aria-label={`Edit output name for ${lane.label}`}
              onClick={() => actions.editOutputName(lane)}
            >
              {name}
            </button>
            <OutputAlertButton
              deviceId={deviceId}
              outputId={lane.target.outputId}
              onOpen={() => actions.outputAlerts(lane)}
            />
            <button
              type="button"
              className="lane-options"
              aria-label={`Options for ${lane.label}`}
              onClick={() => actions.outputOptions(lane)}
            >
              Options
            </button>
          </>
        ) : (
          <strong title={lane.label}>{lane.label}</strong>
        )}
        {lane.note && (
          <span className="lane-note" title={lane.note}>
            {lane.note}
          </span>
        )}
        {lane.target.kind === 'output' && (
          <LaneSwitch on={lane.enabled} label={`${lane.label} lane`} onToggle={() => actions.toggleLane(lane)} />
        )}
        {lane.target.kind === 'trigger' && (
          <>
            <LaneSwitch on={lane.enabled} label="Trigger Audio lane" onToggle={() => actions.toggleLane(lane)} />
            <button type="button" onClick={actions.editTriggerAudio}>
              Edit
            </button>
          </>
        )}
      </div>
      <LaneTrack lane={lane} markers={markers} lengthSeconds={lengthSeconds} gridLines clipLabels />
      {optionsOpen && lane.target.kind === 'output' && (
        <OutputOptionsDialog
          outputLabel={lane.label}
          position={position}
          outputId={lane.target.outputId}
          pwmFreqHz={lane.output?.pwmFreqHz}
          canControl={canControl}
          onChangePwmFreq={(hz) => lane.target.kind === 'output' && changePwmFreq(lane.target.outputId, hz)}
          onClose={closeOptions}
        />
      )}
      {alertsOpen && lane.target.kind === 'output' && (
        <OutputAlertsDialog
          deviceId={deviceId}
          outputId={lane.target.outputId}
          outputLabel={lane.label}
          canControl={canControl}
          onClose={closeAlerts}
        />
      )}
    </div>
  );
});
