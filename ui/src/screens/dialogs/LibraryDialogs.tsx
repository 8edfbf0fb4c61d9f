// The two dialogs of the device's trigger library, mounted once by the root:
// the Save to Device Library prompt and the Device Library list.

import { useEffect } from 'react';

import type { TriggerLibraryHook } from '../../hooks/useTriggerLibrary';
import { useShowEditor } from '../../hooks/useShowEditor';
import { promptLine } from '../../routes/trigger-library';
import { Field } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { Modal, ModalHeader, selectOnOpen } from './Modal';

export function SaveToLibraryDialog({ library }: { library: TriggerLibraryHook }) {
  const { saveFilenamePrompt: prompt, setSaveFilenamePrompt } = useShowEditor();
  const open = prompt !== null;
  const { refreshLibrary } = library;
  useEffect(() => {
    if (open) void refreshLibrary();
  }, [open, refreshLibrary]);
  if (!prompt) return null;
  const close = () => setSaveFilenamePrompt(null);
  const line = promptLine(prompt.basename, library.libraryLoading, library.libraryFiles);
  const save = () => {
    if (line.invalid) return;
    close();
    void library.executeSaveTriggerToLibrary(prompt.basename);
  };
  return (
    <Modal label="Save to Device Library" onClose={close}>
      <ModalHeader eyebrow="Save trigger" title="Save to Device Library" close={close} closeText="✕" />
      <div className="modal-body">
        <p>Saves the trigger on the device.</p>
        <Field label="Filename">
          <TextInput
            ref={selectOnOpen}
            autoFocus
            placeholder="my-trigger"
            value={prompt.basename}
            onChange={(e) => setSaveFilenamePrompt({ ...prompt, basename: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                // The prompt closes at once and hands the focus back to the
                // menu button that opened it: the key's own action would
                // press that button and open its menu again.
                e.preventDefault();
                save();
              } else if (e.key === 'Escape') close();
            }}
          />
        </Field>
        {line.text && (
          <p className={line.invalid ? 'modal-error' : 'hint'} role="status" aria-label="Name check">
            {line.text}
          </p>
        )}
        <footer className="modal-actions">
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={line.invalid || library.libraryLoading} onClick={save}>
            {line.exists ? 'Replace' : 'Save'}
          </button>
        </footer>
      </div>
    </Modal>
  );
}

export function DeviceLibraryDialog({
  open,
  onClose,
  library,
}: {
  open: boolean;
  onClose: () => void;
  library: TriggerLibraryHook;
}) {
  const { refreshLibrary } = library;
  useEffect(() => {
    if (open) void refreshLibrary();
  }, [open, refreshLibrary]);
  if (!open) return null;
  const files = library.libraryFiles ?? [];
  // While a copy is read into the editor the dialog stays up and cannot be
  // left, so that nothing changes the editor under the copy.
  const opening = library.libraryOpening;
  const close = () => {
    if (opening === null) onClose();
  };
  return (
    <Modal label="Device Library" onClose={close} closeOnEscape={opening === null}>
      <ModalHeader
        eyebrow="Open trigger"
        title="Device Library"
        close={close}
        closeText="✕"
        closeDisabled={opening !== null}
      />
      <div className="modal-body">
        <p>
          Saved copies kept on the device. These are <b>not run</b> — opening one loads it into the editor, and it only
          takes effect once you <b>Send to Device</b>.
        </p>
        {opening !== null ? (
          <p role="status">{`Opening ${opening} from the device library…`}</p>
        ) : library.libraryLoading ? (
          <p>Reading the library…</p>
        ) : library.libraryError ? (
          <p className="modal-error">{library.libraryError}</p>
        ) : files.length === 0 ? (
          <p>Nothing saved here yet. Use Save Trigger As › Device Library to put a copy on the device.</p>
        ) : (
          <ul className="library-list" aria-label="Library files">
            {files.map((f) => (
              <li key={f}>
                <button
                  type="button"
                  title={f}
                  onClick={() => {
                    void library.openLibraryFile(f).then((went) => went && onClose());
                  }}
                >
                  {f.replace(/\.json$/i, '')}
                </button>
              </li>
            ))}
          </ul>
        )}
        <footer className="modal-actions">
          <button
            type="button"
            disabled={library.libraryLoading || opening !== null}
            onClick={() => void refreshLibrary()}
          >
            Refresh
          </button>
          <button type="button" disabled={opening !== null} onClick={close}>
            Close
          </button>
        </footer>
      </div>
    </Modal>
  );
}
