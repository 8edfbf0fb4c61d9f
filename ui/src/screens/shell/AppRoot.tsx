// The root of the interface: mounts the application-wide hooks once, keeps
// the current view and workspace tab, and lays out the sidebar and the
// content column.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { FALLBACK_LIST_FILES, protocolCommand } from '../../bridge/builtin-records';
import { useAmbientAudioControls, type AmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { useAmbientBootstrap } from '../../hooks/useAmbientBootstrap';
import { useBleLifecycle, type RefreshDeviceFiles } from '../../hooks/useBleLifecycle';
import { useDeviceBootstrap } from '../../hooks/useDeviceBootstrap';
import { useLanLoadGate } from '../../hooks/useLanLoadGate';
import { useLanStatusListener } from '../../hooks/useLanStatusListener';
import { useRouteHealthMonitor } from '../../hooks/useRouteHealthMonitor';
import { useShowFileActions } from '../../hooks/useShowFileActions';
import { useShowTransfer } from '../../hooks/useShowTransfer';
import { useSnapshotReplyRouter } from '../../hooks/useSnapshotReplyRouter';
import { useStorageBrowser } from '../../hooks/useStorageBrowser';
import { useTimelineInteraction, type TimelineInteraction } from '../../hooks/useTimelineInteraction';
import { useTimelineView, type TimelineView } from '../../hooks/useTimelineView';
import { useTriggerLibrary } from '../../hooks/useTriggerLibrary';
import { useShowEditor, useShowEditorStore } from '../../hooks/useShowEditor';
import { useRefreshGuard } from '../../hooks/useDocumentSwitchGuard';
import { useTriggerTabs } from '../../hooks/useTriggerTabs';
import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { activeTriggerTab, triggerTabHeading, type TriggerTab } from '../../show/lanes';
import { showFileKey } from '../../show/model';
import { changedNoticeFor } from '../../show/timeline-view';
import { browserStorage, useBleStore, useDeviceDataStore } from '../../stores';
import {
  OutputNameDialog,
  TimelineContextMenu,
  TimelineEventDialog,
  TriggerInitDialog,
} from '../dialogs/TimelineDialogs';
import { StoragePanel } from '../storage/StoragePanel';
import { LoraMeshPanel } from '../mesh/LoraMeshPanel';
import { QorviMeshPanel } from '../mesh/QorviMeshPanel';
import { DemoDevicePanel } from '../demo/DemoDevicePanel';
import { TriggerAudioDialog } from '../audio/TriggerAudioDialog';
import { DeviceLibraryDialog, SaveToLibraryDialog } from '../dialogs/LibraryDialogs';
import type { ShowEditorOperations } from '../show-editor/operations';
import { readLoadProgress } from '../show-editor/rules';
import { ShowEditorScreen } from '../show-editor/ShowEditorScreen';
import { DeviceWorkspace } from '../workspace/DeviceWorkspace';
import { ManualTestingPanel } from '../manual-testing/ManualTestingPanel';
import { WifiSettingsScreen } from '../wifi/WifiSettingsScreen';
import { AboutPanel } from '../about/AboutPanel';
import { CloudResourcesPanel } from '../cloud/CloudResourcesPanel';
import { DiagnosticsPanel } from '../diagnostics/DiagnosticsPanel';
import { saveDeviceTimezone } from '../../stores/managed-devices';
import { DeviceManagerScreen } from '../devices/DeviceManagerScreen';
import { DeviceGuidesPage } from '../DeviceGuidesPage';
import { UpdateDialog } from '../update/UpdateDialog';
import { AppSidebar } from './AppSidebar';
import { DEFAULT_TAB, rememberTab, shownTab, tabForDevice, type TabMemory } from './navigation';
import { type ViewId, type WorkspaceTabId } from '../../constants/views';
import { useRootDeviceReads } from './useRootDeviceReads';

export function AppRoot() {
  const [activeView, setActiveView] = useState<ViewId>('devices');
  const [activeTab, setActiveTab] = useState<WorkspaceTabId>(DEFAULT_TAB);
  const tabMemory = useRef<TabMemory>({});
  const [, setAlertLoading] = useState(false);

  const editor = useShowEditor();
  const { timelineDeviceId } = editor;
  const protocolInfo = useBleStore((s) => s.protocolInfo);
  const timezone = useDeviceDataStore((s) => s.deviceTimezone);
  const timezoneRef = useRef(timezone);
  timezoneRef.current = timezone;

  // The application-wide hooks, once each and in this order.
  const refreshDeviceFilesRef = useRef<RefreshDeviceFiles>(async () => {});
  const storageBrowser = useStorageBrowser();
  useBleLifecycle(activeView, refreshDeviceFilesRef);
  useRouteHealthMonitor();
  useLanStatusListener();
  const { handleRefreshDeviceFiles, bootstrapProgress, bootstrapInFlightRef, marks } = useDeviceBootstrap(
    activeView,
    protocolCommand(protocolInfo, 'LIST_FILES', FALLBACK_LIST_FILES),
    timezoneRef,
  );
  // A reconnect reloads by itself; the load rule keeps an edited document.
  refreshDeviceFilesRef.current = handleRefreshDeviceFiles;
  const refreshAskingFirst = useRefreshGuard(handleRefreshDeviceFiles);
  const { lanLoading } = useLanLoadGate(activeView, timezoneRef);
  useSnapshotReplyRouter(marks, timezoneRef);
  const view = useTimelineView();
  const triggerTabs = useTriggerTabs(view.timelineHasUnsavedChanges);
  const ambientControls = useAmbientAudioControls(bootstrapInFlightRef, view);
  const fileActions = useShowFileActions();
  const transfer = useShowTransfer(activeTriggerTab(triggerTabs, editor.activeInputTab) !== null);
  const library = useTriggerLibrary();
  const interaction = useTimelineInteraction(view);
  const device = useDeviceOperations();
  const [libraryDialogOpen, setLibraryDialogOpen] = useState(false);
  const ops = useMemo<ShowEditorOperations>(
    () => ({
      play: async (command, trigger) => {
        if (device.deviceId) await transfer.playShow(device.deviceId, command, trigger);
      },
      stop: async (command) => {
        if (device.deviceId) await transfer.stopShow(device.deviceId, command);
      },
      recording: device.recording,
      executeSaveTriggerToDevice: transfer.executeSaveTriggerToDevice,
      handleToggleShowEnabled: transfer.handleToggleShowEnabled,
      handleSendCommand: async (entry, value) => {
        if (device.deviceId) await transfer.handleSendCommand(device.deviceId, entry, value);
      },
      handleInitTriggerFromController: transfer.handleInitTriggerFromController,
      handleReboot: transfer.handleReboot,
      handleOpenLocalFile: fileActions.handleOpenLocalFile,
      handleSaveToLocalFile: fileActions.handleSaveToLocalFile,
      handleSaveToDeviceLibrary: fileActions.handleSaveToDeviceLibrary,
      onOpenTriggerLibrary: () => setLibraryDialogOpen(true),
    }),
    [device, transfer, fileActions],
  );

  // The one time zone, written back whenever it changes.
  useEffect(() => saveDeviceTimezone(browserStorage(), timezone), [timezone]);

  // Each device opens on the tab last chosen for it.
  useEffect(() => {
    if (timelineDeviceId) setActiveTab(tabForDevice(tabMemory.current, timelineDeviceId));
  }, [timelineDeviceId]);

  const chooseTab = useCallback(
    (tab: WorkspaceTabId) => {
      setActiveTab(tab);
      tabMemory.current = rememberTab(tabMemory.current, timelineDeviceId, tab);
    },
    [timelineDeviceId],
  );

  useRootDeviceReads(activeView, activeTab, timelineDeviceId, bootstrapProgress !== null, setAlertLoading);
  useAmbientBootstrap({
    tab: activeView === 'timeline' ? shownTab(activeTab, timelineDeviceId) : '',
    hasShow: view.selectedTimelineShow !== null,
    bootstrapRunning: bootstrapProgress !== null,
    bootstrapInFlightRef,
    browse: storageBrowser.browse,
    refreshAudioState: ambientControls.handleAmbientRefreshAudioState,
  });

  // An open footer menu closes on the next click anywhere; the listener comes
  // one tick late so that the opening click does not close it.
  const { showLoadMenuOpen, showSaveMenuOpen, setShowLoadMenuOpen, setShowSaveMenuOpen } = editor;
  useEffect(() => {
    if (!showLoadMenuOpen && !showSaveMenuOpen) return;
    const close = () => {
      setShowLoadMenuOpen(false);
      setShowSaveMenuOpen(false);
    };
    const timer = setTimeout(() => window.addEventListener('click', close, { once: true }), 0);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('click', close);
    };
  }, [showLoadMenuOpen, showSaveMenuOpen, setShowLoadMenuOpen, setShowSaveMenuOpen]);

  const sendingCommandDeviceId = useBleStore((s) => s.sendingCommandDeviceId);
  useEffect(() => {
    console.log('[button-state]', {
      timelineDeviceId,
      selectedShowFilename: editor.selectedShowFilename,
      selectedShowId: editor.selectedShowId,
      sendingCommandDeviceId,
      savingShowDeviceId: editor.savingShowDeviceId,
      editorShows: editor.timelineEditorResponse?.shows?.length ?? 0,
    });
  }, [
    timelineDeviceId,
    editor.selectedShowFilename,
    editor.selectedShowId,
    sendingCommandDeviceId,
    editor.savingShowDeviceId,
    editor.timelineEditorResponse,
  ]);

  // A view that opens in place of the one whose control had the focus (the
  // Device Manager's Open) takes the focus, rather than leaving it to the page.
  const content = useRef<HTMLElement>(null);
  const shownView = useRef(activeView);
  useEffect(() => {
    if (shownView.current === activeView) return;
    shownView.current = activeView;
    const active = document.activeElement;
    if (active === null || active === document.body) content.current?.focus({ preventScroll: true });
  }, [activeView]);

  const workspaceTab = shownTab(activeTab, timelineDeviceId);
  const workspaceLoading = bootstrapProgress !== null || lanLoading;

  // The progress texts of a load's later files pass over the word that a
  // re-read changed the open file under kept edits: once the load is over it
  // is said again, while it holds.
  const editorStore = useShowEditorStore();
  const loadingBefore = useRef(workspaceLoading);
  useEffect(() => {
    const ended = loadingBefore.current && !workspaceLoading;
    loadingBefore.current = workspaceLoading;
    if (!ended) return;
    const state = editorStore.getState();
    const notice = changedNoticeFor(showFileKey(state.selectedShowFilename), {
      baseline: state.timelineEditorBaseline,
      loaded: state.timelineEditorLoaded,
    });
    if (notice !== null) useBleStore.getState().setScanMessage(notice);
  }, [workspaceLoading, editorStore]);

  return (
    <div className="app-native-shell">
      <AppSidebar activeView={activeView} setActiveView={setActiveView} />
      <main
        ref={content}
        tabIndex={-1}
        className="app-content"
        aria-label="Content"
        data-view={activeView}
        data-tab={activeView === 'timeline' ? workspaceTab : undefined}
        data-loading={activeView === 'timeline' && workspaceLoading ? 'true' : undefined}
      >
        <ContentView
          view={activeView}
          tab={workspaceTab}
          chooseTab={chooseTab}
          openDevice={() => setActiveView('timeline')}
          workspace={{
            view,
            interaction,
            ops,
            loading: workspaceLoading,
            bootstrapProgress,
            handleRefreshDeviceFiles: refreshAskingFirst,
            triggerTabs,
            ambientControls,
          }}
        />
        <TimelineEventDialog interaction={interaction} />
        <OutputNameDialog interaction={interaction} />
        <TimelineContextMenu interaction={interaction} />
        <DeviceLibraryDialog open={libraryDialogOpen} onClose={() => setLibraryDialogOpen(false)} library={library} />
        <SaveToLibraryDialog library={library} />
        <TriggerAudioDialog
          controls={ambientControls}
          hasShow={view.selectedTimelineShow !== null}
          canControl={view.canControlTimelineDevice}
        />
        <TriggerInitDialog
          onInitialize={(deviceId, file) => void ops.handleInitTriggerFromController(deviceId, file)}
        />
      </main>
      {activeView === 'timeline' && <StatusLine />}
      <UpdateDialog />
    </div>
  );
}

/** The one status line, at the foot of the content column under the device views. */
function StatusLine() {
  const scanMessage = useBleStore((s) => s.scanMessage);
  return (
    <p className="status-line" role="status" aria-label="Status line">
      {scanMessage}
    </p>
  );
}

interface WorkspaceInputs {
  view: TimelineView;
  interaction: TimelineInteraction;
  ops: ShowEditorOperations;
  loading: boolean;
  bootstrapProgress: unknown;
  handleRefreshDeviceFiles: () => Promise<void>;
  triggerTabs: TriggerTab[];
  ambientControls: AmbientAudioControls;
}

/**
 * The content column's view: the Device Manager, the Device Guides, or the
 * device workspace for the open device; the reserved views render nothing.
 */
function ContentView(props: {
  view: ViewId;
  tab: WorkspaceTabId;
  chooseTab: (tab: WorkspaceTabId) => void;
  workspace: WorkspaceInputs;
  openDevice: (deviceId: string) => void;
}) {
  if (props.view === 'devices') return <DeviceManagerScreen onOpenDevice={props.openDevice} />;
  if (props.view === 'documentation') return <DeviceGuidesPage />;
  if (props.view !== 'timeline') return null;
  return <Workspace tab={props.tab} chooseTab={props.chooseTab} inputs={props.workspace} />;
}

function Workspace({
  tab,
  chooseTab,
  inputs,
}: {
  tab: WorkspaceTabId;
  chooseTab: (tab: WorkspaceTabId) => void;
  inputs: WorkspaceInputs;
}) {
  const { view, interaction, ops, triggerTabs } = inputs;
  const { editor } = view;
  const deviceId = editor.timelineDeviceId;
  const progress = readLoadProgress(inputs.bootstrapProgress);
  return (
    <DeviceWorkspace
      deviceId={deviceId}
      loading={inputs.loading}
      progress={progress}
      tab={tab}
      chooseTab={chooseTab}
      canControl={view.canControlTimelineDevice}
      onReboot={() => void ops.handleReboot()}
      onRetryLoading={() => void inputs.handleRefreshDeviceFiles()}
    >
      {tab === 'show-editor' && (
        <ShowEditorScreen
          view={view}
          interaction={interaction}
          triggerTabs={triggerTabs}
          activeTab={activeTriggerTab(triggerTabs, editor.activeInputTab)}
          activeTabOutputsLabel={triggerTabHeading(triggerTabs, editor.activeInputTab)}
          bootstrapProgress={progress}
          handleRefreshDeviceFiles={inputs.handleRefreshDeviceFiles}
          ops={ops}
          onOpenAbout={() => chooseTab('about')}
          ambientControls={inputs.ambientControls}
        />
      )}
      {tab === 'manual-testing' && <ManualTestingPanel />}
      {tab === 'storage' && <StoragePanel />}
      {tab === 'lora-mesh' && <LoraMeshPanel />}
      {tab === 'qorvi-mesh' && <QorviMeshPanel />}
      {tab === 'demo' && <DemoDevicePanel />}
      {tab === 'wifi-settings' && <WifiSettingsScreen />}
      {tab === 'download-media' && <CloudResourcesPanel />}
      {tab === 'about' && <AboutPanel />}
      {tab === 'diagnostics' && <DiagnosticsPanel />}
    </DeviceWorkspace>
  );
}
