// The root of the interface: mounts the application-wide hooks once, keeps
// the current view and workspace tab, and lays out the sidebar and the
// content column.

import { useCallback, useEffect, useRef, useState } from 'react';

import { FALLBACK_LIST_FILES, protocolCommand } from '../../devices/builtin-records';
import { useAmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { useBleLifecycle, type RefreshDeviceFiles } from '../../hooks/useBleLifecycle';
import { useDeviceBootstrap } from '../../hooks/useDeviceBootstrap';
import { useLanLoadGate } from '../../hooks/useLanLoadGate';
import { useLanStatusListener } from '../../hooks/useLanStatusListener';
import { useRouteHealthMonitor } from '../../hooks/useRouteHealthMonitor';
import { useShowFileActions } from '../../hooks/useShowFileActions';
import { useShowTransfer } from '../../hooks/useShowTransfer';
import { useSnapshotReplyRouter } from '../../hooks/useSnapshotReplyRouter';
import { useStorageBrowser } from '../../hooks/useStorageBrowser';
import { useTimelineInteraction } from '../../hooks/useTimelineInteraction';
import { useTimelineView } from '../../hooks/useTimelineView';
import { useTriggerLibrary } from '../../hooks/useTriggerLibrary';
import { useShowEditor } from '../../providers/ShowEditorProvider';
import { browserStorage, useBleStore, useDeviceDataStore } from '../../stores';
import { saveDeviceTimezone } from '../../stores/managed-devices';
import { DeviceManagerScreen } from '../devices/DeviceManagerScreen';
import { AppSidebar } from './AppSidebar';
import {
  DEFAULT_TAB,
  rememberTab,
  shownTab,
  tabForDevice,
  type TabMemory,
  type ViewId,
  type WorkspaceTabId,
} from './navigation';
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
  useStorageBrowser();
  useBleLifecycle(activeView, refreshDeviceFilesRef);
  useRouteHealthMonitor();
  useLanStatusListener();
  const { handleRefreshDeviceFiles, bootstrapProgress } = useDeviceBootstrap(
    activeView,
    protocolCommand(protocolInfo, 'LIST_FILES', FALLBACK_LIST_FILES),
    timezoneRef,
  );
  refreshDeviceFilesRef.current = handleRefreshDeviceFiles;
  const { lanLoading } = useLanLoadGate(activeView, timezoneRef);
  useSnapshotReplyRouter();
  useTimelineView();
  useAmbientAudioControls();
  useShowFileActions();
  useShowTransfer();
  useTriggerLibrary();
  useTimelineInteraction();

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

  const workspaceTab = shownTab(activeTab, timelineDeviceId);
  const workspaceLoading = bootstrapProgress !== null || lanLoading;

  return (
    <div className="app-native-shell">
      <AppSidebar activeView={activeView} setActiveView={setActiveView} />
      <main
        className="app-content"
        aria-label="Content"
        data-view={activeView}
        data-tab={activeView === 'timeline' ? workspaceTab : undefined}
        data-loading={activeView === 'timeline' && workspaceLoading ? 'true' : undefined}
      >
        <ContentView view={activeView} tab={workspaceTab} chooseTab={chooseTab} openDevice={() => setActiveView('timeline')} />
      </main>
    </div>
  );
}

/**
 * The content column's view. The Device Guides and the device workspace
 * (whose tab bar calls `chooseTab`) come with their screens; until then, like
 * the reserved views, they render nothing.
 */
function ContentView(props: {
  view: ViewId;
  tab: WorkspaceTabId;
  chooseTab: (tab: WorkspaceTabId) => void;
  openDevice: (deviceId: string) => void;
}) {
  if (props.view === 'devices') return <DeviceManagerScreen onOpenDevice={props.openDevice} />;
  return null;
}
