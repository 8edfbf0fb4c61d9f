// The application update dialog, mounted once by the root for the life of
// the window: it reports the quiet check after start and the menu's visible
// check, downloads and installs an update with progress, and restarts.

import { useEffect, useMemo, useState } from 'react';

import { getAppVersion } from '../../bridge';
import { PRODUCT_NAME } from '../../constants/product';
import {
  canDismiss,
  createUpdateFlow,
  releaseNotes,
  releasedSentence,
  type UpdateState,
  type UpdateView,
} from '../../update/flow';
import { Modal } from '../dialogs/Modal';
import { checkForUpdate, downloadAndInstall, listenCheckForUpdates, relaunch, type Update } from '../../update/updater';

const TITLES: Record<Exclude<UpdateState['kind'], 'idle'>, string> = {
  checking: 'Checking for Updates…',
  available: 'Update Available',
  downloading: 'Downloading Update…',
  installed: 'Update Installed',
  uptodate: "You're Up to Date",
  prerelease: 'Beta Build',
  notsetup: 'Updates Not Set Up',
  error: 'Update Failed',
};

export function UpdateDialog() {
  const [view, setView] = useState<UpdateView<Update>>({ state: { kind: 'idle' }, notesShown: false });
  const flow = useMemo(
    () =>
      createUpdateFlow<Update>(
        {
          check: checkForUpdate,
          downloadAndInstall,
          relaunch,
          getAppVersion,
          listenMenu: listenCheckForUpdates,
          setTimeout: (fn, ms) => window.setTimeout(fn, ms),
          clearTimeout: (handle) => window.clearTimeout(handle as number),
          warn: (...args) => console.warn(...args),
        },
        setView,
      ),
    [],
  );
  useEffect(() => flow.mount(), [flow]);

  const { state, notesShown } = view;
  if (state.kind === 'idle') return null;
  const dismissable = canDismiss(state);
  const dismiss = () => flow.dismiss();

  return (
    <Modal
      label={TITLES[state.kind]}
      className="update-dialog"
      closeOnEscape={dismissable}
      onClose={() => {
        if (dismissable) dismiss();
      }}
    >
      <header className="modal-header">
        <div>
          <div className="modal-eyebrow">{PRODUCT_NAME}</div>
          <h2 className="modal-title">{TITLES[state.kind]}</h2>
        </div>
        {dismissable && (
          <button type="button" className="modal-close" onClick={dismiss} aria-label="Close">
            ✕
          </button>
        )}
      </header>
      <UpdateBody state={state} notesShown={notesShown} flow={flow} />
    </Modal>
  );
}

function UpdateBody({
  state,
  notesShown,
  flow,
}: {
  state: Exclude<UpdateState<Update>, { kind: 'idle' }>;
  notesShown: boolean;
  flow: ReturnType<typeof createUpdateFlow<Update>>;
}) {
  const ok = (
    <div className="modal-actions">
      <button type="button" className="primary" onClick={() => flow.dismiss()}>
        OK
      </button>
    </div>
  );
  switch (state.kind) {
    case 'checking':
      return <p className="modal-body">Contacting the update server…</p>;
    case 'uptodate':
      return (
        <div className="modal-body">
          <p>You're running the latest version.</p>
          {ok}
        </div>
      );
    case 'prerelease':
      return (
        <div className="modal-body">
          <p>
            You're running <strong>{state.version}</strong>, a beta build. Beta builds don't update themselves — new
            betas are handed out as a direct download link. Automatic updates resume on a stable release.
          </p>
          {ok}
        </div>
      );
    case 'notsetup':
      return (
        <div className="modal-body">
          <p role="status">{state.message}</p>
          {ok}
        </div>
      );
    case 'error':
      return (
        <div className="modal-body">
          <p className="modal-error" role="alert">
            {state.message}
          </p>
          {ok}
        </div>
      );
    case 'available': {
      const { update } = state;
      return (
        <div className="modal-body">
          <p>
            Version <strong>{update.version}</strong> is available. You're running {update.currentVersion}.
            {releasedSentence(update.date)}
          </p>
          {notesShown && (
            <div className="update-notes" aria-label="Release notes">
              {releaseNotes(update.body)}
            </div>
          )}
          <div className="modal-actions">
            <button type="button" onClick={() => flow.toggleNotes()}>
              {notesShown ? 'Hide Release Notes' : 'Release Notes'}
            </button>
            <button type="button" onClick={() => flow.dismiss()}>
              Later
            </button>
            <button type="button" className="primary" onClick={() => void flow.install()}>
              Update
            </button>
          </div>
        </div>
      );
    }
    case 'downloading':
      return (
        <p className="modal-body" role="status">
          {state.percent === null ? 'Downloading…' : `Downloading… ${state.percent}%`} Don't quit the app.
        </p>
      );
    case 'installed':
      return (
        <div className="modal-body">
          <p>The update is installed. Restart to finish — any connected devices will disconnect.</p>
          <div className="modal-actions">
            <button type="button" className="primary" onClick={() => void flow.restart()}>
              Restart Now
            </button>
          </div>
        </div>
      );
  }
}
