// The foot of the timeline: Clear Triggers, the Open and Save menus, Send to
// Device with the save state, the transport and the zoom.

import { useContext, type MouseEvent } from 'react';

import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineView } from '../../hooks/useTimelineView';
import type { TriggerTab } from '../../show/lanes';
import { BusyButton } from '../controls/BusyButton';
import { menuKeyDown } from '../controls/menu-keys';
import type { EditorActions } from './actions';
import type { ShowEditorOperations } from './operations';
import { playTooltip, stopTooltip } from './rules';
import { useSavingShow } from './selectors';
import { EditorActionsContext } from './Timeline';
import type { Transport } from './useTransport';

/** The save state's texts. */
const SAVE_STATES = {
  saving: 'Saving…',
  unread: 'Not loaded',
  unsaved: 'Unsaved changes',
  saved: 'Saved',
} as const;
/** The longest of them, whose width the save state keeps whatever it shows. */
const WIDEST_SAVE_STATE = Object.values(SAVE_STATES).reduce((a, b) => (b.length > a.length ? b : a));

export function Footer({
  view,
  ops,
  activeTab,
  transport,
}: {
  view: TimelineView;
  ops: ShowEditorOperations;
  activeTab: TriggerTab | null;
  transport: Transport;
}) {
  const actions = useContext(EditorActionsContext) as EditorActions;
  const { blocked, playing, play, stop, record, toggleRecord, transportMessage } = transport;
  const show = view.selectedTimelineShow;
  const showLoadMenuOpen = useShowEditor((s) => s.showLoadMenuOpen);
  const setShowLoadMenuOpen = useShowEditor((s) => s.setShowLoadMenuOpen);
  const showSaveMenuOpen = useShowEditor((s) => s.showSaveMenuOpen);
  const setShowSaveMenuOpen = useShowEditor((s) => s.setShowSaveMenuOpen);
  const activeInputTab = useShowEditor((s) => s.activeInputTab);
  const timelineZoomIndex = useShowEditor((s) => s.timelineZoomIndex);
  const hasDocument = useShowEditor((s) => s.timelineEditorResponse !== null);
  const saving = useSavingShow();
  const state: keyof typeof SAVE_STATES = saving
    ? 'saving'
    : activeTab?.unread !== undefined
      ? 'unread'
      : view.timelineHasUnsavedChanges
        ? 'unsaved'
        : 'saved';
  const sendFile = activeTab?.filename ?? `trigger${activeInputTab + 1}.json`;
  const control = view.canControlTimelineDevice;
  return (
    <footer className="timeline-footer">
      <button type="button" disabled={!hasDocument} onClick={actions.clearTriggers}>
        Clear Triggers
      </button>
      <div className="menu-anchor" onKeyDown={(e) => menuKeyDown(e, showLoadMenuOpen, setShowLoadMenuOpen)}>
        <button
          type="button"
          aria-haspopup="menu"
          aria-expanded={showLoadMenuOpen}
          onClick={() => {
            setShowSaveMenuOpen(false);
            setShowLoadMenuOpen((o) => !o);
          }}
        >
          Open Trigger From ▾
        </button>
        {showLoadMenuOpen && (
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
      <div className="menu-anchor" onKeyDown={(e) => menuKeyDown(e, showSaveMenuOpen, setShowSaveMenuOpen)}>
        <button
          type="button"
          aria-haspopup="menu"
          aria-expanded={showSaveMenuOpen}
          disabled={!show}
          onClick={() => {
            setShowLoadMenuOpen(false);
            setShowSaveMenuOpen((o) => !o);
          }}
        >
          Save Trigger As ▾
        </button>
        {showSaveMenuOpen && (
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
        className={`status-pill ${state === 'unread' ? 'unsaved' : state}`}
        role="status"
        aria-label="Save state"
        data-widest={WIDEST_SAVE_STATE}
      >
        <span>{SAVE_STATES[state]}</span>
      </span>
      <div className="transport" role="group" aria-label="Transport">
        <button
          type="button"
          className={`timeline-play${playing ? ' active' : ''}`}
          disabled={blocked !== null}
          title={playTooltip(blocked, playing, activeTab, activeInputTab, view.route)}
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
          disabled={!show || timelineZoomIndex <= 0}
          onClick={actions.zoomOut}
        >
          −
        </button>
        <span className="zoom-percent">{`${view.timelineZoomPercent}%`}</span>
        <button
          type="button"
          aria-label="Zoom in timeline"
          disabled={!show || timelineZoomIndex >= 7}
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
