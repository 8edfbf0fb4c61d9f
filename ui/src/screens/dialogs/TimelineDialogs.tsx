// The show editor's small modal pieces, mounted once by the root and driven
// by the show editor's state: the output name dialog, the event dialog, a
// clip's context menu, the trigger file initialise dialog and the record-arm
// dialog. Each shows nothing while its state is empty.

import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import { useShowEditor } from '../../hooks/useShowEditor';
import { KIND_NAMES, type TimelineClipEditor } from '../../show/dialog-rules';
import { Field } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { Modal, ModalHeader, selectOnOpen } from './Modal';

export function OutputNameDialog({ interaction }: { interaction: TimelineInteraction }) {
  const {
    timelineOutputNameEditor: state,
    timelineOutputNameEditorError: error,
    setTimelineOutputNameEditor,
    setTimelineOutputNameEditorError,
  } = useShowEditor();
  if (!state) return null;
  const close = interaction.closeOutputNameEditor;
  return (
    <Modal label="Edit output name" onClose={close}>
      <ModalHeader eyebrow="Output" title="Edit output name" close={close} />
      <form
        className="modal-body"
        // The dialog checks its own fields and words its own errors.
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          interaction.saveOutputName();
        }}
      >
        <Field label="Output ID">
          <TextInput value={state.outputId} readOnly />
        </Field>
        <Field label="Name">
          <TextInput
            ref={selectOnOpen}
            autoFocus
            value={state.nameInput}
            placeholder="Output name"
            spellCheck={false}
            onChange={(e) => {
              setTimelineOutputNameEditor({ ...state, nameInput: e.target.value });
              setTimelineOutputNameEditorError(null);
            }}
          />
        </Field>
        {error && (
          <p className="modal-error" role="alert">
            {error}
          </p>
        )}
        <footer className="modal-actions">
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="submit" className="primary">
            Save name
          </button>
        </footer>
      </form>
    </Modal>
  );
}

export function TimelineEventDialog({ interaction }: { interaction: TimelineInteraction }) {
  // Read narrowly: a key typed into the dialog renders the dialog alone.
  const state = useShowEditor((s) => s.timelineClipEditor) as TimelineClipEditor | null;
  const error = useShowEditor((s) => s.timelineClipEditorError);
  const setTimelineClipEditor = useShowEditor((s) => s.setTimelineClipEditor);
  const setTimelineClipEditorError = useShowEditor((s) => s.setTimelineClipEditorError);
  if (!state) return null;
  const close = interaction.closeClipEditor;
  const title = `Edit ${KIND_NAMES[state.tone] ?? state.tone}`;
  const edit = (change: Partial<TimelineClipEditor>) => {
    setTimelineClipEditor({ ...state, ...change });
    setTimelineClipEditorError(null);
  };
  return (
    <Modal label={title} onClose={close}>
      <ModalHeader eyebrow="Timeline event" title={title} close={close} />
      <form
        className="modal-body"
        // The dialog checks its own fields and words its own errors.
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          interaction.saveClipEditorEvent();
        }}
      >
        <div className="field">
          <span>Lane</span>
          <strong>{state.laneLabel}</strong>
        </div>
        <Field label="Start (seconds)">
          <TextInput
            type="number"
            min={0}
            step={0.1}
            value={state.startInput}
            onChange={(e) => edit({ startInput: e.target.value })}
          />
        </Field>
        <Field label="Duration (seconds)">
          <TextInput
            type="number"
            min={0.25}
            step={0.1}
            value={state.durationInput}
            onChange={(e) => edit({ durationInput: e.target.value })}
          />
        </Field>
        {state.source.kind === 'dmx-strobe' && (
          <Field label="Speed (0–255, 0 = fixture default)">
            <TextInput
              type="number"
              min={0}
              max={255}
              step={1}
              value={state.speedInput === '' ? '0' : (state.speedInput ?? '0')}
              onChange={(e) => edit({ speedInput: e.target.value })}
            />
          </Field>
        )}
        {error && (
          <p className="modal-error" role="alert">
            {error}
          </p>
        )}
        <footer className="modal-actions">
          <button type="button" className="danger" onClick={interaction.deleteClipEditorEvent}>
            Delete event
          </button>
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="submit" className="primary">
            Save event
          </button>
        </footer>
      </form>
    </Modal>
  );
}

export function TimelineContextMenu({ interaction }: { interaction: TimelineInteraction }) {
  const { timelineContextMenu: menu } = useShowEditor();
  if (!menu) return null;
  return (
    <div
      className="timeline-context-menu"
      role="menu"
      aria-label="Event menu"
      style={{ left: menu.x, top: menu.y }}
      // A click inside the menu does not reach the window's closing listener.
      onClick={(e) => e.stopPropagation()}
    >
      <button type="button" role="menuitem" onClick={interaction.deleteContextMenuEvent}>
        Delete event
      </button>
    </div>
  );
}

export function TriggerInitDialog({ onInitialize }: { onInitialize: (deviceId: string, filename: string) => void }) {
  const { triggerInitDialog: state, setTriggerInitDialog } = useShowEditor();
  if (!state) return null;
  const close = () => setTriggerInitDialog(null);
  return (
    <Modal label="Initialize from controller?" onClose={close}>
      <ModalHeader eyebrow="Trigger file" title="Initialize from controller?" close={close} closeText="✕" />
      <div className="modal-body">
        <p>
          <strong>{state.filename}</strong>
          {state.reason === 'corrupt' ? ' could not be read — the file may be corrupt.' : ' has no outputs configured.'}
        </p>
        <p>
          Would you like to initialize a new file from the controller configuration? This will overwrite the current
          file on the device.
        </p>
        <footer className="modal-actions">
          <button type="button" onClick={close}>
            Skip
          </button>
          <button
            type="button"
            className="primary"
            onClick={() => {
              close();
              onInitialize(state.deviceId, state.filename);
            }}
          >
            Initialize
          </button>
        </footer>
      </div>
    </Modal>
  );
}

export function RecordArmDialog({ onCancel }: { onCancel: () => void }) {
  return (
    <Modal label="Press any key to begin" onClose={onCancel} className="record-arm-dialog">
      <div className="modal-eyebrow">Record</div>
      <h2 className="modal-title">Press any key to begin</h2>
      <div className="record-armed" aria-hidden="true">
        ●
      </div>
      <p>
        Recording starts the moment you press a key — nothing is captured until then. Keys <b>1</b>–<b>9</b> press
        outputs 1–9 and <b>0</b> presses output 10. Only enabled outputs are recorded.
      </p>
      <footer className="modal-actions">
        <button type="button" onClick={onCancel}>
          Cancel (Esc)
        </button>
      </footer>
    </Modal>
  );
}
