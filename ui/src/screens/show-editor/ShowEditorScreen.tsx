// The Show Editor tab: the open device's trigger programmes on a timeline,
// the show's fields, the transport with recording, the footer's file menus and
// "Send to Device", and the DMX fixtures.

import type { AmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { useCallback, useContext, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';

import type { ProtocolCommand } from '../../bridge/types';
import { controllerDeclaresDmx } from '../../bridge/device-replies';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { TimelineView } from '../../hooks/useTimelineView';
import { useBleStore } from '../../stores';
import type { TriggerTab } from '../../show/lanes';
import type { DmxFixture } from '../../show/model';
import { RecordArmDialog } from '../dialogs/TimelineDialogs';
import { BusyButton } from '../controls/BusyButton';
import { menuKeyDown } from '../controls/menu-keys';
import { DmxSection } from './DmxSection';
import { OutputLanes } from './Lanes';
import { bindEditorActions, type EditorActionContext, type EditorActions } from './actions';
import type { ShowEditorOperations } from './operations';
import {
  deviceHasMotor,
  failureMessage,
  playHighlightMs,
  playTooltip,
  recordButton,
  stopTooltip,
  transportBlockedReason,
  triggerIndexOf,
  type LoadProgress,
} from './rules';
import { FirmwareUpdateNotice, MotorOptionsDialog } from './slots';
import { EditorActionsContext, type TimelineFrame } from './Timeline';
import { TriggerForm } from './TriggerForm';
import { AmbientTab, ShowMasterSwitch, TabBar } from './TriggerTabs';
import { useRecording } from './useRecording';

export interface ShowEditorScreenProps {
  view: TimelineView;
  interaction: TimelineInteraction;
  triggerTabs: TriggerTab[];
  activeTab: TriggerTab | null;
  activeTabOutputsLabel: string;
  bootstrapProgress: LoadProgress | null;
  activeControllerPayload: unknown;
  buildInfo: unknown;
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

  // The highlight ends with a new device or file.
  const fileKey = activeTab?.filename ?? null;
  useEffect(() => stopHighlight(), [deviceId, fileKey]);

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
  const lanes = view.timelineLanes;
  const mainLanes = lanes.filter((l) => !l.tone.startsWith('dmx-'));
  const dmxLanes = lanes.filter((l) => l.tone.startsWith('dmx-'));
  const fixtures = (show?.dmx ?? []) as DmxFixture[];
  const declaresDmx = controllerDeclaresDmx(controller);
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
    return (
      <section className="show-editor" aria-label="Show Editor">
        <TabBar {...{ triggerTabs, activeTab, show, ambientTabActive, setAmbientTabActive }} />
        <AmbientTab show={show} view={view} interaction={interaction} ambientControls={props.ambientControls} />
      </section>
    );
  }

  return (
    <section className="show-editor" aria-label="Show Editor">
      <EditorActionsContext.Provider value={actions}>
        <FirmwareUpdateNotice onOpenAbout={props.onOpenAbout} />

        <ShowMasterSwitch view={view} ops={ops} />

        {(triggerTabs.length > 0 || show) && (
          <TabBar {...{ triggerTabs, activeTab, show, ambientTabActive, setAmbientTabActive }} />
        )}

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

        <TriggerForm view={view} activeTab={activeTab} tabCount={triggerTabs.length} />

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
            <OutputLanes
              {...{
                view,
                interaction,
                frame,
                mainLanes,
                hasMotor,
                optionsOutput,
                alertsOutput,
                closeOptions,
                closeAlerts,
              }}
              heading={props.activeTabOutputsLabel}
              setMotorOptionsOpen={setMotorOptionsOpen}
            />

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
