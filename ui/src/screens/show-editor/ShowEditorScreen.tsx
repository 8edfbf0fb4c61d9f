// The Show Editor tab: the open device's trigger programmes on a timeline,
// the show's fields, the transport with recording, the footer's file menus and
// "Send to Device", and the DMX fixtures.

import { AmbientAudioPanel } from '../audio/AmbientAudioPanel';
import type { AmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { memo, useCallback, useContext, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';

import type { ProtocolCommand } from '../../bridge/types';
import { controllerDeclaresDmx } from '../../bridge/device-replies';
import { useDocumentSwitchGuard } from '../../hooks/useDocumentSwitchGuard';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { TimelineView } from '../../hooks/useTimelineView';
import { useBleStore } from '../../stores';
import type { TimelineLane, TriggerTab } from '../../show/lanes';
import type { DmxChannelKey, DmxFixture, ShowResponse } from '../../show/model';
import { RecordArmDialog } from '../dialogs/TimelineDialogs';
import { BusyButton } from '../controls/BusyButton';
import { menuKeyDown } from '../controls/menu-keys';
import { bindEditorActions, type EditorActionContext, type EditorActions } from './actions';
import type { ShowEditorOperations } from './operations';
import {
  commitDuration,
  commitPostDelay,
  controllerHasRtc,
  deviceHasMotor,
  durationFieldText,
  failureMessage,
  interruptChipCount,
  playHighlightMs,
  playTooltip,
  postDelayFieldText,
  recordButton,
  stopTooltip,
  toggleInterruptInput,
  transportBlockedReason,
  triggerIndexOf,
  type LoadProgress,
} from './rules';
import {
  FirmwareUpdateNotice,
  MotorOptionsDialog,
  OutputAlertButton,
  OutputAlertsDialog,
  OutputOptionsDialog,
  ShowStatusBadge,
} from './slots';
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
import { useRecording } from './useRecording';

export interface ShowEditorScreenProps {
  view: TimelineView;
  interaction: TimelineInteraction;
  triggerTabs: TriggerTab[];
  activeTab: TriggerTab | null;
  activeTabOutputsLabel: string;
  bootstrapProgress: LoadProgress | null;
  deviceTimezone: string;
  activeControllerPayload: unknown;
  buildInfo: unknown;
  /** The device's cached show.json, which the master switch shows. */
  showJson: ShowResponse | null;
  sendingCommandDeviceId: string | null;
  runTriggerCommand: ProtocolCommand;
  stopAllCommand: ProtocolCommand;
  handleRefreshDeviceFiles: () => Promise<void>;
  ops: ShowEditorOperations;
  onOpenAbout: () => void;
  /** The open device's ambient and trigger audio, for the Ambient Audio tab. */
  ambientControls: AmbientAudioControls;
}

const setStatus = (text: string) => useBleStore.getState().setScanMessage(text);

export function ShowEditorScreen(props: ShowEditorScreenProps) {
  const { view, interaction, triggerTabs, activeTab, bootstrapProgress, ops } = props;
  const { editor, selectedTimelineShow: show, route } = view;
  const deviceId = editor.timelineDeviceId;
  const loading = bootstrapProgress !== null;
  const controller = props.activeControllerPayload;
  const hasMotor = deviceHasMotor(props.buildInfo, controller);

  const [transportMessage, setTransportMessage] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const playTimer = useRef<number | null>(null);
  const [ambientTabActive, setAmbientTabActive] = useState(false);
  const [outputsOpen, setOutputsOpen] = useState(true);
  const [dmxOpen, setDmxOpen] = useState(false);
  const [intensity, setIntensity] = useState(5);
  const [durationDraft, setDurationDraft] = useState<string | null>(null);
  const [postDelayDraft, setPostDelayDraft] = useState<string | null>(null);
  const [optionsOutput, setOptionsOutput] = useState<string | null>(null);
  const [alertsOutput, setAlertsOutput] = useState<string | null>(null);
  const [motorOptionsOpen, setMotorOptionsOpen] = useState(false);
  const closeOptions = useCallback(() => setOptionsOutput(null), []);
  const closeAlerts = useCallback(() => setAlertsOutput(null), []);

  // The actions the lanes and clips run, bound once to the latest handlers.
  const actionContext = useRef<EditorActionContext>(null as unknown as EditorActionContext);
  actionContext.current = {
    interaction,
    openOutputOptions: setOptionsOutput,
    openOutputAlerts: setAlertsOutput,
    openTriggerAudio: () => editor.setShowTriggerDialog(true),
  };
  const actions = useMemo(() => bindEditorActions(actionContext), []);

  const blocked = transportBlockedReason({
    deviceId,
    sendingCommandDeviceId: props.sendingCommandDeviceId,
    savingShowDeviceId: editor.savingShowDeviceId,
    canControl: view.canControlTimelineDevice,
    hasShow: show !== null,
    route,
  });

  const stopHighlight = () => {
    if (playTimer.current !== null) window.clearTimeout(playTimer.current);
    playTimer.current = null;
    setPlaying(false);
  };
  useEffect(() => () => stopHighlight(), []);

  // The highlight ends with a new device or file; the drafts with a new show or file.
  const fileKey = activeTab?.filename ?? null;
  useEffect(() => stopHighlight(), [deviceId, fileKey]);
  useEffect(() => {
    setDurationDraft(null);
    setPostDelayDraft(null);
  }, [editor.selectedShowId, fileKey]);

  const report = (action: string, error: unknown) => {
    console.error(`[show-editor] ${action} failed:`, error);
    const text = `${action} failed: ${failureMessage(error)}`;
    setStatus(text);
    setTransportMessage(text);
  };

  const stopDevice = () => {
    stopHighlight();
    if (!deviceId) return;
    ops.stop(props.stopAllCommand).catch((e: unknown) => report('Stop', e));
  };

  const play = () => {
    if (!deviceId) return;
    const index = triggerIndexOf(activeTab);
    stopHighlight();
    setPlaying(true);
    playTimer.current = window.setTimeout(
      () => {
        playTimer.current = null;
        setPlaying(false);
      },
      playHighlightMs(show, view.timelineDurationSeconds),
    );
    ops.play(props.runTriggerCommand, index).catch((e: unknown) => {
      stopHighlight();
      report('Play', e);
    });
  };

  const recording = useRecording(
    {
      deviceId,
      hasMotor,
      show,
      lengthSeconds: view.timelineDurationSeconds,
      updateShow: view.updateSelectedTimelineShow,
      newId: interaction.newId,
      ops,
      stopDevice,
      report: (text) => {
        setStatus(text);
        setTransportMessage(text);
      },
    },
    blocked !== null,
  );
  const record = recordButton(recording.phase, blocked);

  const frame: TimelineFrame = {
    markers: view.timelineMarkers,
    lengthSeconds: view.timelineDurationSeconds,
    gridTemplateColumns: view.timelineGridTemplateColumns,
    minWidth: view.timelineScrollContentMinWidth,
  };
  const update = view.updateSelectedTimelineShow;
  const lanes = view.timelineLanes;
  const mainLanes = lanes.filter((l) => !l.tone.startsWith('dmx-'));
  const dmxLanes = lanes.filter((l) => l.tone.startsWith('dmx-'));
  const fixtures = (show?.dmx ?? []) as DmxFixture[];
  const declaresDmx = controllerDeclaresDmx(controller);
  const showJsonShow = props.showJson?.shows?.[0] ?? null;
  const saving = deviceId !== null && editor.savingShowDeviceId === deviceId;
  const hasDocument = editor.timelineEditorResponse !== null;
  const pill = saving
    ? 'Saving…'
    : activeTab?.unread !== undefined
      ? 'Not loaded'
      : view.timelineHasUnsavedChanges
        ? 'Unsaved changes'
        : 'Saved';
  const sendFile = activeTab?.filename ?? `trigger${editor.activeInputTab + 1}.json`;

  if (ambientTabActive && show) {
    const ambient = show.sounds?.ambient;
    const fileName =
      (typeof ambient?.file === 'string' && ambient.file.split('/').filter(Boolean).pop()) ||
      (typeof ambient?.directory === 'string' && ambient.directory) ||
      'No file selected';
    return (
      <section className="show-editor" aria-label="Show Editor">
        <TabBar {...{ props, show, ambientTabActive, setAmbientTabActive }} />
        <div className="ambient-bar">
          <strong>Ambient Audio</strong>
          <span className="ambient-file">{fileName}</span>
          <LaneSwitch
            on={ambient?.enabled !== false}
            onToggle={interaction.handleToggleAmbientEnabled}
            label="Ambient audio"
          />
        </div>
        <AmbientAudioPanel
          deviceId={deviceId}
          controls={props.ambientControls}
          hasShow={show !== null}
          canControl={view.canControlTimelineDevice}
          busy={view.timelineDeviceActiveCommand !== null}
        />
      </section>
    );
  }

  return (
    <section className="show-editor" aria-label="Show Editor">
      <EditorActionsContext.Provider value={actions}>
        <FirmwareUpdateNotice onOpenAbout={props.onOpenAbout} />

        {showJsonShow && (
          <div className="show-master">
            <span className="show-master-label">Show</span>
            <LaneSwitch
              on={showJsonShow.isEnabled !== false}
              label="Show master switch"
              disabled={!view.canControlTimelineDevice || saving || view.timelineDeviceActiveCommand !== null}
              onToggle={() => void ops.handleToggleShowEnabled()}
            />
            <span className="hint">
              {showJsonShow.isEnabled !== false
                ? 'Master switch — turn off to disable all inputs and outputs'
                : 'Show disabled — all inputs and outputs are off'}
            </span>
          </div>
        )}

        {(triggerTabs.length > 0 || show) && <TabBar {...{ props, show, ambientTabActive, setAmbientTabActive }} />}

        <div className="show-toolbar">
          <button
            type="button"
            title="Reload all show files from device"
            disabled={loading}
            onClick={() => void props.handleRefreshDeviceFiles()}
          >
            {loading ? 'Loading…' : '↺ Refresh'}
          </button>
        </div>

        {show && (
          <div className="show-fields">
            <label className="field">
              <span>Name</span>
              <input
                value={show.name ?? ''}
                placeholder="Show name"
                onChange={(e) => update((s) => ({ ...s, name: e.target.value }))}
              />
            </label>
            <label className="field">
              <span>Duration (s)</span>
              <input
                type="number"
                min={0.1}
                step={0.1}
                placeholder="e.g. 30"
                value={durationDraft ?? durationFieldText(show.duration)}
                onChange={(e) => setDurationDraft(e.target.value)}
                onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
                onBlur={() => {
                  if (durationDraft === null) return;
                  const duration = commitDuration(durationDraft);
                  setDurationDraft(null);
                  update((s) => (s.duration === duration ? s : { ...s, duration }));
                }}
              />
            </label>
            <label className="field">
              <span>Trigger</span>
              <select
                value={show.triggerType === 'scheduled' ? 'scheduled' : 'manual'}
                onChange={(e) => update((s) => ({ ...s, triggerType: e.target.value }))}
              >
                <option value="manual">Trigger input</option>
                <option value="scheduled">Scheduled</option>
              </select>
            </label>
            <div className="field">
              <span>Enabled</span>
              <button
                type="button"
                role="switch"
                aria-checked={show.isEnabled !== false}
                aria-label="Enabled"
                className={`switch${show.isEnabled !== false ? ' on' : ''}`}
                onClick={() => update((s) => ({ ...s, isEnabled: s.isEnabled === false }))}
              >
                {show.isEnabled !== false ? 'On' : 'Off'}
              </button>
            </div>
            {show.triggerType === 'scheduled' && (
              <ScheduleField show={show} controller={controller} timezone={props.deviceTimezone} update={update} />
            )}
          </div>
        )}

        {show && activeTab && (
          <TriggerOptions
            {...{ show, update, tabCount: triggerTabs.length, postDelayDraft, setPostDelayDraft }}
            open={editor.triggerOptionsOpen}
            toggle={() => editor.setTriggerOptionsOpen((o) => !o)}
          />
        )}

        {!view.controllerOutputsKnown && !loading && (
          <div className="blocked-notice" role="status">
            {deviceId ? (
              <>
                <strong>Can't read controller settings from this device.</strong>
                <p>The number of outputs is unknown, so the timeline can't be shown.</p>
                <p className="hint">{view.controllerBlockReason}</p>
                <button type="button" onClick={() => void props.handleRefreshDeviceFiles()}>
                  Retry
                </button>
              </>
            ) : (
              <>
                <strong>No show is open.</strong>
                <p>
                  Select a device to load its shows, or use Open Trigger From ▾ › Local Filesystem to open a saved .qrv
                  file.
                </p>
              </>
            )}
          </div>
        )}

        {bootstrapProgress && (
          <div className="timeline-loading">
            <span>{`${bootstrapProgress.label}… (${bootstrapProgress.loaded}/${bootstrapProgress.total})`}</span>
            <progress
              className="timeline-loading-bar"
              max={1}
              value={bootstrapProgress.total > 0 ? bootstrapProgress.loaded / bootstrapProgress.total : 0}
            />
          </div>
        )}

        {show && (
          <button
            type="button"
            className="section-toggle"
            aria-expanded={outputsOpen}
            onClick={() => setOutputsOpen((o) => !o)}
          >
            {outputsOpen ? '▾' : '▸'} Outputs
          </button>
        )}
        {(outputsOpen || !show) && (
          <div className="timeline-block">
            <p className="hint">
              {show
                ? 'Double-click an empty lane to add an event, double-click a clip to edit it, right-click a clip to delete it, and use the output toggle to enable or disable a output lane. Changes stay local until you save.'
                : 'Start on the timeline, then use the Devices menu to scan for hardware and load a show into this canvas.'}
            </p>
            {show ? (
              <TimelineGrid
                frame={frame}
                label="Timeline"
                ruler={<TimelineRuler frame={frame} heading={props.activeTabOutputsLabel} />}
              >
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

            <Footer
              {...{
                props,
                view,
                interaction,
                blocked,
                playing,
                play,
                record,
                hasDocument,
                saving,
                pill,
                sendFile,
                transportMessage,
              }}
              stop={stopDevice}
              toggleRecord={recording.toggle}
            />
          </div>
        )}

        {show && declaresDmx && (
          <DmxSection
            {...{ fixtures, intensity, setIntensity, interaction, frame, dmxLanes }}
            open={dmxOpen}
            toggle={() => setDmxOpen((o) => !o)}
            heading={props.activeTabOutputsLabel}
            addressInput={editor.dmxAddressInput}
            setAddressInput={editor.setDmxAddressInput}
          />
        )}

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
      </EditorActionsContext.Provider>
    </section>
  );
}

function TabBar({
  props,
  show,
  ambientTabActive,
  setAmbientTabActive,
}: {
  props: ShowEditorScreenProps;
  show: unknown;
  ambientTabActive: boolean;
  setAmbientTabActive: (on: boolean) => void;
}) {
  const { editor } = props.view;
  const maySwitch = useDocumentSwitchGuard();
  return (
    <div className="trigger-tabs" role="tablist" aria-label="Trigger tabs">
      <ShowStatusBadge deviceId={editor.timelineDeviceId} triggerTabs={props.triggerTabs} />
      {props.triggerTabs.map((tab, i) => (
        <button
          key={tab.filename}
          type="button"
          role="tab"
          aria-selected={!ambientTabActive && props.activeTab?.filename === tab.filename}
          className={!ambientTabActive && props.activeTab?.filename === tab.filename ? 'active' : ''}
          title={tab.unread === undefined ? undefined : `Not read from the device: ${tab.unread}`}
          onClick={() => {
            if (!maySwitch({ kind: 'file', fileName: tab.filename })) return;
            setAmbientTabActive(false);
            editor.setShowAmbientDialog(false);
            editor.setActiveInputTab(i);
            editor.setSelectedShowFilename(tab.filename);
          }}
        >
          {tab.unread === undefined ? tab.name : `${tab.name} (not loaded)`}
        </button>
      ))}
      {show !== null && (
        <button
          type="button"
          role="tab"
          aria-selected={ambientTabActive}
          className={ambientTabActive ? 'active' : ''}
          onClick={() => {
            setAmbientTabActive(true);
            editor.setShowAmbientDialog(true);
          }}
        >
          Ambient Audio
        </button>
      )}
    </div>
  );
}

function ScheduleField({
  show,
  controller,
  timezone,
  update,
}: {
  show: NonNullable<TimelineView['selectedTimelineShow']>;
  controller: unknown;
  timezone: string;
  update: TimelineView['updateSelectedTimelineShow'];
}) {
  const noRtc = controller != null && !controllerHasRtc(controller);
  return (
    <label className="field">
      <span>Date &amp; Time</span>
      <input
        type="datetime-local"
        disabled={noRtc}
        value={show.scheduleTime ?? ''}
        onChange={(e) => {
          const scheduleTime = e.target.value === '' ? null : e.target.value;
          update((s) => ({ ...s, scheduleTime }));
        }}
      />
      {noRtc ? (
        <span className="hint">Only available on devices with a real-time clock.</span>
      ) : (
        <span className="hint" title="Set timezone in Firmware & Clock tab">
          {timezone.replace(/_/g, ' ')}
        </span>
      )}
    </label>
  );
}

function TriggerOptions({
  show,
  update,
  tabCount,
  open,
  toggle,
  postDelayDraft,
  setPostDelayDraft,
}: {
  show: NonNullable<TimelineView['selectedTimelineShow']>;
  update: TimelineView['updateSelectedTimelineShow'];
  tabCount: number;
  open: boolean;
  toggle: () => void;
  postDelayDraft: string | null;
  setPostDelayDraft: (text: string | null) => void;
}) {
  const interruptible = show.interruptible === true;
  const inputs = show.interruptInputs ?? [];
  return (
    <div className="trigger-options">
      <button type="button" className="section-toggle" aria-expanded={open} onClick={toggle}>
        {open ? '▾' : '▸'} Trigger Options
      </button>
      {open && (
        <div className="trigger-options-body">
          <div className="field">
            <span>Interruptible</span>
            <button
              type="button"
              role="switch"
              aria-checked={interruptible}
              aria-label="Interruptible"
              className={`switch${interruptible ? ' on' : ''}`}
              onClick={() => update((s) => ({ ...s, interruptible: !interruptible }))}
            >
              {interruptible ? 'On' : 'Off'}
            </button>
          </div>
          {interruptible ? (
            <div className="field">
              <span>Interrupt inputs</span>
              <div className="chips">
                {Array.from({ length: interruptChipCount(tabCount) }, (_, k) => (
                  <label key={k} className="chip">
                    <input
                      type="checkbox"
                      checked={inputs.includes(k)}
                      onChange={(e) => {
                        const on = e.target.checked;
                        update((s) => ({ ...s, interruptInputs: toggleInterruptInput(s.interruptInputs, k, on) }));
                      }}
                    />
                    {`Input ${k + 1}`}
                  </label>
                ))}
              </div>
              <span className="hint">
                {inputs.length === 0 ? 'Any input may interrupt' : 'Only selected inputs interrupt'}
              </span>
            </div>
          ) : (
            <div className="field">
              <span>Post-delay cooldown</span>
              <button
                type="button"
                role="switch"
                aria-checked={show.postDelayEnabled === true}
                aria-label="Post-delay cooldown"
                className={`switch${show.postDelayEnabled ? ' on' : ''}`}
                onClick={() => update((s) => ({ ...s, postDelayEnabled: s.postDelayEnabled !== true }))}
              >
                {show.postDelayEnabled ? 'On' : 'Off'}
              </button>
              {show.postDelayEnabled && (
                <span className="post-delay">
                  <input
                    type="number"
                    min={0}
                    step={0.1}
                    aria-label="Post-delay"
                    value={postDelayDraft ?? postDelayFieldText(show.postDelay)}
                    onChange={(e) => setPostDelayDraft(e.target.value)}
                    onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
                    onBlur={() => {
                      if (postDelayDraft === null) return;
                      const postDelay = commitPostDelay(postDelayDraft);
                      setPostDelayDraft(null);
                      update((s) => (s.postDelay === postDelay ? s : { ...s, postDelay }));
                    }}
                  />
                  s
                </span>
              )}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function Footer({
  props,
  view,
  interaction,
  blocked,
  playing,
  play,
  stop,
  record,
  toggleRecord,
  hasDocument,
  saving,
  pill,
  sendFile,
  transportMessage,
}: {
  props: ShowEditorScreenProps;
  view: TimelineView;
  interaction: TimelineInteraction;
  blocked: string | null;
  playing: boolean;
  play: () => void;
  stop: () => void;
  record: ReturnType<typeof recordButton>;
  toggleRecord: () => void;
  hasDocument: boolean;
  saving: boolean;
  pill: string;
  sendFile: string;
  transportMessage: string | null;
}) {
  const actions = useContext(EditorActionsContext) as EditorActions;
  const { editor, selectedTimelineShow: show } = view;
  const { ops } = props;
  const control = view.canControlTimelineDevice;
  return (
    <footer className="timeline-footer">
      <button type="button" disabled={!hasDocument} onClick={actions.clearTriggers}>
        Clear Triggers
      </button>
      <div
        className="menu-anchor"
        onKeyDown={(e) => menuKeyDown(e, editor.showLoadMenuOpen, editor.setShowLoadMenuOpen)}
      >
        <button
          type="button"
          aria-haspopup="menu"
          aria-expanded={editor.showLoadMenuOpen}
          onClick={() => {
            editor.setShowSaveMenuOpen(false);
            editor.setShowLoadMenuOpen((o) => !o);
          }}
        >
          Open Trigger From ▾
        </button>
        {editor.showLoadMenuOpen && (
          <div className="menu" role="menu" onClickCapture={focusMenuButton}>
            <button type="button" role="menuitem" onClick={() => void ops.handleOpenLocalFile()}>
              Local Filesystem
            </button>
            <button
              type="button"
              role="menuitem"
              disabled={!control}
              title="Open a saved copy from /trigger/ on the device. Library files are not run."
              onClick={ops.onOpenTriggerLibrary}
            >
              From Device Library
            </button>
            <button
              type="button"
              role="menuitem"
              disabled
              title="Not available yet: the device lists .qrv files on the SD card but has no command to send their contents back. Needs a firmware transport (qorvi-v1-bbq)."
            >
              SD Card — not available yet
            </button>
          </div>
        )}
      </div>
      <div
        className="menu-anchor"
        onKeyDown={(e) => menuKeyDown(e, editor.showSaveMenuOpen, editor.setShowSaveMenuOpen)}
      >
        <button
          type="button"
          aria-haspopup="menu"
          aria-expanded={editor.showSaveMenuOpen}
          disabled={!show}
          onClick={() => {
            editor.setShowLoadMenuOpen(false);
            editor.setShowSaveMenuOpen((o) => !o);
          }}
        >
          Save Trigger As ▾
        </button>
        {editor.showSaveMenuOpen && (
          <div className="menu" role="menu" onClickCapture={focusMenuButton}>
            <button
              type="button"
              role="menuitem"
              disabled={!hasDocument}
              onClick={() => void ops.handleSaveToLocalFile()}
            >
              Local Filesystem
            </button>
            <button
              type="button"
              role="menuitem"
              disabled={!control || !hasDocument || saving}
              title="Store a copy in /trigger/ on the device. Library files are not run."
              onClick={() => void ops.handleSaveToDeviceLibrary()}
            >
              To Device Library
            </button>
            <button
              type="button"
              role="menuitem"
              disabled
              title="Not available yet: writing a .qrv file to the SD card needs a firmware transport (qorvi-v1-bbq)."
            >
              SD Card — not available yet
            </button>
          </div>
        )}
      </div>
      <BusyButton
        className="primary"
        disabled={!view.canSaveTimeline}
        busy={saving}
        onClick={() => void ops.executeSaveTriggerToDevice(sendFile)}
      >
        {saving ? 'Uploading...' : 'Send to Device'}
      </BusyButton>
      <span
        className={`status-pill ${pill === 'Saved' ? 'saved' : pill === 'Saving…' ? 'saving' : 'unsaved'}`}
        role="status"
        aria-label="Save state"
      >
        {pill}
      </span>
      <div className="transport" role="group" aria-label="Transport">
        <button
          type="button"
          className={`timeline-play${playing ? ' active' : ''}`}
          disabled={blocked !== null}
          title={playTooltip(blocked, playing, props.activeTab, editor.activeInputTab, view.route)}
          onClick={play}
        >
          ▶ Play
        </button>
        <button type="button" disabled={blocked !== null} title={stopTooltip(blocked, view.route)} onClick={stop}>
          ■ Stop
        </button>
        <button
          type="button"
          className={`timeline-record${record.marked ? ' active' : ''}`}
          disabled={blocked !== null}
          title={record.tooltip}
          onClick={toggleRecord}
        >
          {`${record.symbol} ${record.label}`}
        </button>
        <span className="transport-message">{blocked ?? transportMessage ?? ''}</span>
      </div>
      <div className="zoom" role="group" aria-label="Timeline zoom controls">
        <span>Zoom</span>
        <button
          type="button"
          aria-label="Zoom out timeline"
          disabled={!show || editor.timelineZoomIndex <= 0}
          onClick={actions.zoomOut}
        >
          −
        </button>
        <span className="zoom-percent">{`${view.timelineZoomPercent}%`}</span>
        <button
          type="button"
          aria-label="Zoom in timeline"
          disabled={!show || editor.timelineZoomIndex >= 7}
          onClick={actions.zoomIn}
        >
          +
        </button>
      </div>
    </footer>
  );
}

/** A chosen menu item hands the focus back to its menu's button, where a dialog it opens returns it. */
const focusMenuButton = (e: MouseEvent<HTMLElement>) =>
  (e.currentTarget.previousElementSibling as HTMLElement | null)?.focus();

const CHANNELS: ReadonlyArray<readonly [DmxChannelKey, string]> = [
  ['red', 'Red'],
  ['green', 'Green'],
  ['blue', 'Blue'],
  ['white', 'White'],
  ['dimmer', 'Dimmer'],
  ['strobe', 'Strobe'],
  ['speed', 'Speed'],
];

function DmxSection({
  fixtures,
  open,
  toggle,
  intensity,
  setIntensity,
  interaction,
  frame,
  dmxLanes,
  heading,
  addressInput,
  setAddressInput,
}: {
  fixtures: DmxFixture[];
  open: boolean;
  toggle: () => void;
  intensity: number;
  setIntensity: (n: number) => void;
  interaction: TimelineInteraction;
  frame: TimelineFrame;
  dmxLanes: TimelineView['timelineLanes'];
  heading: string;
  addressInput: string;
  setAddressInput: (text: string) => void;
}) {
  const count = fixtures.length;
  return (
    <div className="dmx-section">
      <button type="button" className="section-toggle" aria-expanded={open} onClick={toggle}>
        {open ? '▾' : '▸'} DMX Fixtures
        {count > 0 && <span className="count">{` ${count} ${count === 1 ? 'fixture' : 'fixtures'}`}</span>}
      </button>
      {open && (
        <div className="dmx-body">
          <div className="chips">
            {fixtures.map((f) => (
              <span key={f.address} className="chip">
                {`${f.name} (${f.address})`}
                <button
                  type="button"
                  title="Remove fixture"
                  aria-label={`Remove fixture ${f.name}`}
                  onClick={() => interaction.handleRemoveDmxDevice(f.address)}
                >
                  ×
                </button>
              </span>
            ))}
          </div>
          {fixtures.map((f) => (
            <div key={f.address} className="dmx-channels" aria-label={`${f.name} channels`} role="group">
              <h4>{`${f.name} channels`}</h4>
              <label className="checkbox">
                <input
                  type="checkbox"
                  checked={f.hasWhite === true}
                  onChange={(e) => interaction.handleSetDmxHasWhite(f.address, e.target.checked)}
                />
                Has white channel
              </label>
              <label className="field">
                <span>Intensity</span>
                <input
                  type="range"
                  min={1}
                  max={10}
                  step={1}
                  value={intensity}
                  onChange={(e) => setIntensity(Number(e.target.value))}
                />
                <span>{intensity}</span>
              </label>
              <button type="button" onClick={() => interaction.handleGenerateLightning(f.address, intensity)}>
                ⚡ Generate Lightning
              </button>
              <div className="dmx-map">
                {CHANNELS.map(([key, label]) => (
                  <label key={key} className="field">
                    <span>{label}</span>
                    <input
                      type="number"
                      min={0}
                      max={512}
                      step={1}
                      placeholder="—"
                      value={f.channelMap?.[key] ?? ''}
                      onChange={(e) => {
                        const v = e.target.value === '' ? undefined : Number(e.target.value);
                        interaction.handleUpdateDmxChannelMap(f.address, { ...(f.channelMap ?? {}), [key]: v });
                      }}
                    />
                  </label>
                ))}
              </div>
            </div>
          ))}
          <div className="dmx-add">
            <input
              type="number"
              min={1}
              max={512}
              placeholder="Addr 1–512"
              aria-label="DMX address"
              value={addressInput}
              onChange={(e) => setAddressInput(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && interaction.handleAddDmxDevice()}
            />
            <button type="button" disabled={addressInput === ''} onClick={interaction.handleAddDmxDevice}>
              Add Fixture
            </button>
          </div>
        </div>
      )}
      {dmxLanes.length > 0 && (
        <div className="dmx-timeline">
          <h3>DMX Timeline</h3>
          <TimelineGrid frame={frame} label="DMX Timeline" ruler={<TimelineRuler frame={frame} heading={heading} />}>
            {dmxLanes.map((lane) => (
              <div key={lane.id}>
                {lane.tone === 'dmx-red' && (
                  <div
                    className="timeline-row dmx-fixture-header"
                    style={{ gridTemplateColumns: frame.gridTemplateColumns }}
                  >
                    <div className="timeline-label-cell">
                      <strong>{lane.note}</strong>
                      <span className="lane-note">{`DMX addr ${lane.target.kind === 'dmx-red' ? lane.target.address : ''}`}</span>
                    </div>
                    <div />
                  </div>
                )}
                <div className="timeline-row" style={{ gridTemplateColumns: frame.gridTemplateColumns }}>
                  <div className="timeline-label-cell">
                    <span>{lane.label}</span>
                    <span className="lane-note">{lane.note}</span>
                  </div>
                  <LaneTrack
                    lane={lane}
                    markers={frame.markers}
                    lengthSeconds={frame.lengthSeconds}
                    gridLines={false}
                    clipLabels={false}
                  />
                </div>
              </div>
            ))}
          </TimelineGrid>
        </div>
      )}
    </div>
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
