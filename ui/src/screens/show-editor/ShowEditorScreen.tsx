// The Show Editor tab: the open device's trigger programmes on a timeline,
// the show's fields, the transport with recording, the footer's file menus and
// "Send to Device", and the DMX fixtures. This is the screen's frame: it lays
// out the sections, each in a file of its own, and holds what outlives any one
// of them (the tab shown, which sections are folded, which dialog is open, the
// transport).

import type { AmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { useCallback, useMemo, useRef, useState } from 'react';

import { controllerDeclaresDmx } from '../../bridge/device-replies';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineView } from '../../hooks/useTimelineView';
import { useDeviceDataStore } from '../../stores';
import type { TriggerTab } from '../../show/lanes';
import type { DmxFixture } from '../../show/model';
import { BusyButton } from '../controls/BusyButton';
import { useFocusBack } from '../controls/useFocusBack';
import { DmxSection } from './DmxSection';
import { EditorDialogs } from './EditorDialogs';
import { Footer } from './Footer';
import { OutputLanes } from './Lanes';
import { bindEditorActions, type EditorActionContext } from './actions';
import type { ShowEditorOperations } from './operations';
import { deviceHasMotor, type LoadProgress } from './rules';
import { useOpenController } from './selectors';
import { FirmwareUpdateNotice } from './slots';
import { EditorActionsContext, type TimelineFrame } from './Timeline';
import { TriggerForm } from './TriggerForm';
import { AmbientTab, ShowMasterSwitch, TabBar } from './TriggerTabs';
import { useTransport } from './useTransport';

export interface ShowEditorScreenProps {
  view: TimelineView;
  interaction: TimelineInteraction;
  triggerTabs: TriggerTab[];
  activeTab: TriggerTab | null;
  activeTabOutputsLabel: string;
  bootstrapProgress: LoadProgress | null;
  handleRefreshDeviceFiles: () => Promise<void>;
  ops: ShowEditorOperations;
  onOpenAbout: () => void;
  /** The open device's ambient and trigger audio, for the Ambient Audio tab. */
  ambientControls: AmbientAudioControls;
}

export function ShowEditorScreen(props: ShowEditorScreenProps) {
  const { view, interaction, triggerTabs, activeTab, bootstrapProgress, ops } = props;
  const show = view.selectedTimelineShow;
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const setShowTriggerDialog = useShowEditor((s) => s.setShowTriggerDialog);
  const loading = bootstrapProgress !== null;
  const controller = useOpenController();
  const buildInfo = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined)) ?? null;
  const hasMotor = deviceHasMotor(buildInfo, controller);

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
    openTriggerAudio: () => setShowTriggerDialog(true),
  };
  const actions = useMemo(() => bindEditorActions(actionContext), []);
  // The reload shows the workspace's loading screen in place of the editor.
  const refresh = useFocusBack<HTMLButtonElement>('show-editor-refresh');

  const transport = useTransport({ view, interaction, activeTab, ops, hasMotor });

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

  // The head is the same element in both trees: a switch between the Ambient
  // Audio tab and a trigger file's tab keeps the pressed tab in the document,
  // with its focus.
  const ambient = ambientTabActive && show !== null;
  const head = (
    <EditorHead
      {...{ view, ops, triggerTabs, activeTab, show, ambient, ambientTabActive, setAmbientTabActive }}
      onOpenAbout={props.onOpenAbout}
    />
  );

  if (ambient && show) {
    return (
      <section className="show-editor" aria-label="Show Editor">
        <EditorActionsContext.Provider value={actions}>
          {head}
          <AmbientTab show={show} view={view} interaction={interaction} ambientControls={props.ambientControls} />
        </EditorActionsContext.Provider>
      </section>
    );
  }

  return (
    <section className="show-editor" aria-label="Show Editor">
      <EditorActionsContext.Provider value={actions}>
        {head}

        <div className="show-toolbar">
          <BusyButton
            ref={refresh}
            title="Reload all show files from device"
            busy={loading}
            onClick={() => void props.handleRefreshDeviceFiles()}
          >
            {loading ? 'Loading…' : '↺ Refresh'}
          </BusyButton>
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

            <Footer view={view} ops={ops} activeTab={activeTab} transport={transport} />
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

        <EditorDialogs
          {...{ view, interaction, hasMotor, motorOptionsOpen, setMotorOptionsOpen }}
          recording={transport.recording}
        />
      </EditorActionsContext.Provider>
    </section>
  );
}

/** The editor's head: the firmware notice and the show's master switch over the timeline, and the tabs. */
function EditorHead(props: {
  view: TimelineView;
  ops: ShowEditorOperations;
  triggerTabs: TriggerTab[];
  activeTab: TriggerTab | null;
  show: unknown;
  /** The Ambient Audio tab is shown, in place of the timeline. */
  ambient: boolean;
  ambientTabActive: boolean;
  setAmbientTabActive: (on: boolean) => void;
  onOpenAbout: () => void;
}) {
  const { view, ops, triggerTabs, activeTab, show, ambient, ambientTabActive, setAmbientTabActive } = props;
  return (
    <>
      {!ambient && <FirmwareUpdateNotice onOpenAbout={props.onOpenAbout} />}
      {!ambient && <ShowMasterSwitch view={view} ops={ops} />}
      {(triggerTabs.length > 0 || show !== null) && (
        <TabBar {...{ triggerTabs, activeTab, show, ambientTabActive, setAmbientTabActive }} />
      )}
    </>
  );
}
