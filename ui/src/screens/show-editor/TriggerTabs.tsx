// The head of the Show Editor: the show's master switch from the device's
// show.json, the tabs of its trigger files and the Ambient Audio tab, and
// the page that tab shows.

import { AmbientAudioPanel } from '../audio/AmbientAudioPanel';
import type { AmbientAudioControls } from '../../hooks/useAmbientAudioControls';
import { useDocumentSwitchGuard } from '../../hooks/useDocumentSwitchGuard';
import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { TimelineView } from '../../hooks/useTimelineView';
import { useDeviceDataStore } from '../../stores';
import type { TriggerTab } from '../../show/lanes';
import type { Show } from '../../show/model';
import type { ShowEditorOperations } from './operations';
import { useSavingShow } from './selectors';
import { ShowStatusBadge } from './slots';
import { LaneSwitch } from './Timeline';

/** The whole show on or off, as the device's show.json has it; nothing until the device's show.json is read. */
export function ShowMasterSwitch({ view, ops }: { view: TimelineView; ops: ShowEditorOperations }) {
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const showJson = useDeviceDataStore((s) => (deviceId ? s.deviceShowCache[deviceId]?.['show.json'] : undefined));
  const saving = useSavingShow();
  const showJsonShow = showJson?.shows?.[0] ?? null;
  if (!showJsonShow) return null;
  return (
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
  );
}

export function TabBar({
  triggerTabs,
  activeTab,
  show,
  ambientTabActive,
  setAmbientTabActive,
}: {
  triggerTabs: TriggerTab[];
  activeTab: TriggerTab | null;
  show: unknown;
  ambientTabActive: boolean;
  setAmbientTabActive: (on: boolean) => void;
}) {
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const setShowAmbientDialog = useShowEditor((s) => s.setShowAmbientDialog);
  const setActiveInputTab = useShowEditor((s) => s.setActiveInputTab);
  const setSelectedShowFilename = useShowEditor((s) => s.setSelectedShowFilename);
  const maySwitch = useDocumentSwitchGuard();
  return (
    <div className="trigger-tabs" role="tablist" aria-label="Trigger tabs">
      <ShowStatusBadge deviceId={deviceId} triggerTabs={triggerTabs} />
      {triggerTabs.map((tab, i) => (
        <button
          key={tab.filename}
          type="button"
          role="tab"
          aria-selected={!ambientTabActive && activeTab?.filename === tab.filename}
          className={!ambientTabActive && activeTab?.filename === tab.filename ? 'active' : ''}
          title={tab.unread === undefined ? undefined : `Not read from the device: ${tab.unread}`}
          onClick={() => {
            if (!maySwitch({ kind: 'file', fileName: tab.filename })) return;
            setAmbientTabActive(false);
            setShowAmbientDialog(false);
            setActiveInputTab(i);
            setSelectedShowFilename(tab.filename);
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
            setShowAmbientDialog(true);
          }}
        >
          Ambient Audio
        </button>
      )}
    </div>
  );
}

/** What the Ambient Audio tab shows in place of the timeline: the ambient file, its switch and the audio panel. */
export function AmbientTab({
  show,
  view,
  interaction,
  ambientControls,
}: {
  show: Show;
  view: TimelineView;
  interaction: TimelineInteraction;
  ambientControls: AmbientAudioControls;
}) {
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const ambient = show.sounds?.ambient;
  const fileName =
    (typeof ambient?.file === 'string' && ambient.file.split('/').filter(Boolean).pop()) ||
    (typeof ambient?.directory === 'string' && ambient.directory) ||
    'No file selected';
  return (
    <>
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
        controls={ambientControls}
        hasShow={show !== null}
        canControl={view.canControlTimelineDevice}
        busy={view.timelineDeviceActiveCommand !== null}
      />
    </>
  );
}
