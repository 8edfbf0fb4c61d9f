// The trigger form: the open show's name, duration, trigger and schedule,
// its Enabled switch, and the Trigger Options. A typed field keeps its text
// as a draft of its own (held draft): the name until typing pauses or the
// field is left, a number field until it is left; anything that reads the
// document for the user commits them first, and a new show or file drops them.

import { useHeldDraft } from '../../hooks/useHeldDraft';
import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineView } from '../../hooks/useTimelineView';
import { useDeviceDataStore } from '../../stores';
import type { TriggerTab } from '../../show/lanes';
import { Field, Select } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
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
  // The drafts end with a new show or file.
  const draftKey = `${selectedShowId ?? ''}\u0000${activeTab?.filename ?? ''}`;

  return (
    <>
      {show && (
        <div className="show-fields">
          <NameField name={show.name ?? ''} update={update} draftKey={draftKey} />
          <DurationField duration={show.duration} update={update} draftKey={draftKey} />
          <Field label="Trigger">
            <Select
              value={show.triggerType === 'scheduled' ? 'scheduled' : 'manual'}
              onChange={(e) => update((s) => ({ ...s, triggerType: e.target.value }))}
            >
              <option value="manual">Trigger input</option>
              <option value="scheduled">Scheduled</option>
            </Select>
          </Field>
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
          {/* The form's last item: a row of its own, or in a short window beside the fields. */}
          {activeTab && (
            <TriggerOptions
              {...{ show, update, tabCount, draftKey }}
              open={triggerOptionsOpen}
              toggle={() => setTriggerOptionsOpen((o) => !o)}
            />
          )}
        </div>
      )}
    </>
  );
}

type UpdateShow = TimelineView['updateSelectedTimelineShow'];

// How long typing in the name may pause before the name goes into the
// document (and the unsaved flag shows it): about a fast typist's slowest gap
// between keys, so that a word typed goes in once.
const NAME_PAUSE_MS = 400;

function NameField({ name, update, draftKey }: { name: string; update: UpdateShow; draftKey: string }) {
  const held = useHeldDraft(
    (text) => update((s) => (s.name === text ? s : { ...s, name: text })),
    draftKey,
    NAME_PAUSE_MS,
  );
  return (
    <Field label="Name">
      <TextInput
        value={held.draft ?? name}
        placeholder="Show name"
        onChange={(e) => held.change(e.target.value)}
        onBlur={held.commit}
      />
    </Field>
  );
}

function DurationField({
  duration,
  update,
  draftKey,
}: {
  duration: NonNullable<TimelineView['selectedTimelineShow']>['duration'];
  update: UpdateShow;
  draftKey: string;
}) {
  const held = useHeldDraft((text) => {
    const value = commitDuration(text);
    update((s) => (s.duration === value ? s : { ...s, duration: value }));
  }, draftKey);
  return (
    <Field label="Duration (s)">
      <TextInput
        type="number"
        min={0.1}
        step={0.1}
        placeholder="e.g. 30"
        value={held.draft ?? durationFieldText(duration)}
        onChange={(e) => held.change(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
        onBlur={held.commit}
      />
    </Field>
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
    <Field label="Date & Time">
      <TextInput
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
    </Field>
  );
}

function TriggerOptions({
  show,
  update,
  tabCount,
  open,
  toggle,
  draftKey,
}: {
  show: NonNullable<TimelineView['selectedTimelineShow']>;
  update: TimelineView['updateSelectedTimelineShow'];
  tabCount: number;
  open: boolean;
  toggle: () => void;
  draftKey: string;
}) {
  const postDelay = useHeldDraft((text) => {
    const value = commitPostDelay(text);
    update((s) => (s.postDelay === value ? s : { ...s, postDelay: value }));
  }, draftKey);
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
                  <TextInput
                    type="number"
                    min={0}
                    step={0.1}
                    aria-label="Post-delay"
                    value={postDelay.draft ?? postDelayFieldText(show.postDelay)}
                    onChange={(e) => postDelay.change(e.target.value)}
                    onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
                    onBlur={postDelay.commit}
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
