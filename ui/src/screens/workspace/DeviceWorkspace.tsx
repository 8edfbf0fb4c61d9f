// The open device's workspace: its loading state while its files are read,
// else the tab bar with Reboot and the active tab's screen below.

import { useEffect, useState, type ReactNode } from 'react';

import { tabKeyDown } from '../controls/tab-keys';
import { offeredTabs } from '../shell/navigation';
import { type WorkspaceTabId } from '../../constants/views';
import {
  LOADING_NOTE,
  loadingFraction,
  loadingLine,
  SLOW_LOAD_MS,
  SLOW_LOADING_NOTE,
  type LoadProgress,
} from '../show-editor/rules';

export interface DeviceWorkspaceProps {
  deviceId: string | null;
  loading: boolean;
  progress: LoadProgress | null;
  tab: WorkspaceTabId;
  chooseTab: (tab: WorkspaceTabId) => void;
  canControl: boolean;
  onReboot: () => void;
  onRetryLoading: () => void;
  children: ReactNode;
}

export function DeviceWorkspace(props: DeviceWorkspaceProps) {
  if (props.loading) return <WorkspaceLoading progress={props.progress} onRetry={props.onRetryLoading} />;
  const offered = offeredTabs(props.deviceId);
  // In the order they are drawn: the left group, then the right.
  const tabs = [...offered.filter((t) => t.side === 'left'), ...offered.filter((t) => t.side === 'right')];
  // The tab in the Tab order: the chosen one, else the first.
  const focusable = tabs.some((t) => t.id === props.tab) ? props.tab : tabs[0]?.id;
  const tabButton = (t: (typeof tabs)[number]) => (
    <button
      key={t.id}
      type="button"
      role="tab"
      aria-selected={props.tab === t.id}
      tabIndex={t.id === focusable ? 0 : -1}
      className={props.tab === t.id ? 'active' : ''}
      onClick={() => props.chooseTab(t.id)}
    >
      {t.label}
    </button>
  );
  const chooseAt = (at: number) => {
    const t = tabs[at];
    if (t) props.chooseTab(t.id);
  };
  return (
    <div className="device-workspace">
      <nav className="workspace-tabs" aria-label="Workspace tabs" onKeyDown={(e) => tabKeyDown(e, chooseAt)}>
        <div className="workspace-tabs-left" role="tablist">
          {tabs.filter((t) => t.side === 'left').map(tabButton)}
        </div>
        <div className="workspace-tabs-right" role="tablist">
          {tabs.filter((t) => t.side === 'right').map(tabButton)}
          <button
            type="button"
            title="Send REBOOT command to device"
            disabled={!props.canControl}
            onClick={props.onReboot}
          >
            Reboot
          </button>
        </div>
      </nav>
      <div className="workspace-body">{props.children}</div>
    </div>
  );
}

function WorkspaceLoading({ progress, onRetry }: { progress: LoadProgress | null; onRetry: () => void }) {
  const [slow, setSlow] = useState(false);
  // The slow note waits 30 s of unchanged progress; any change starts it again.
  const label = progress?.label;
  const loaded = progress?.loaded;
  const total = progress?.total;
  useEffect(() => {
    setSlow(false);
    const timer = window.setTimeout(() => setSlow(true), SLOW_LOAD_MS);
    return () => window.clearTimeout(timer);
  }, [label, loaded, total]);
  return (
    <div className="workspace-loading" role="status" aria-live="polite">
      <p>{loadingLine(progress)}</p>
      <p className="hint">{slow ? SLOW_LOADING_NOTE : LOADING_NOTE}</p>
      <progress max={1} value={loadingFraction(progress)} />
      {slow && (
        <button type="button" onClick={onRetry}>
          Retry loading
        </button>
      )}
    </div>
  );
}
