// The trigger form: the open show's name, duration, trigger and schedule,
// its Enabled switch, and the Trigger Options. A number field keeps what is
// typed as a draft until it loses the focus, and a new show or file drops it.

import { useEffect, useState } from 'react';

import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineView } from '../../hooks/useTimelineView';
import { useDeviceDataStore } from '../../stores';
import type { TriggerTab } from '../../show/lanes';
import {
  commitDuration,
  commitPostDelay,
  controllerHasRtc,
  durationFieldText,
  interruptChipCount,
  postDelayFieldText,
  toggleInterruptInput,
} from './rules';
import { useOpenController } from './selectors';

export function TriggerForm({
  view,
  activeTab,
  tabCount,
}: {
  view: TimelineView;
  activeTab: TriggerTab | null;
  tabCount: number;
}) {
  const show = view.selectedTimelineShow;
  const update = view.updateSelectedTimelineShow;
  const selectedShowId = useShowEditor((s) => s.selectedShowId);
  const triggerOptionsOpen = useShowEditor((s) => s.triggerOptionsOpen);
  const setTriggerOptionsOpen = useShowEditor((s) => s.setTriggerOptionsOpen);
  const [durationDraft, setDurationDraft] = useState<string | null>(null);
  const [postDelayDraft, setPostDelayDraft] = useState<string | null>(null);

  // The drafts end with a new show or file.
  const fileKey = activeTab?.filename ?? null;
  useEffect(() => {
    setDurationDraft(null);
    setPostDelayDraft(null);
  }, [selectedShowId, fileKey]);

  return (
    <>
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
          {show.triggerType === 'scheduled' && <ScheduleField show={show} update={update} />}
        </div>
      )}

      {show && activeTab && (
        <TriggerOptions
          {...{ show, update, tabCount, postDelayDraft, setPostDelayDraft }}
          open={triggerOptionsOpen}
          toggle={() => setTriggerOptionsOpen((o) => !o)}
        />
      )}
    </>
  );
}

function ScheduleField({
  show,
  update,
}: {
  show: NonNullable<TimelineView['selectedTimelineShow']>;
  update: TimelineView['updateSelectedTimelineShow'];
}) {
  const controller = useOpenController();
  const timezone = useDeviceDataStore((s) => s.deviceTimezone);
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
