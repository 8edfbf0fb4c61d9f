// The shell's ambient start-up: once the open device's files are loaded over
// Bluetooth and its audio is wanted (the trigger-audio dialog is open, or the
// Manual Testing audio tab), list its storage folder, then read its live
// audio state. One step at a time, each logged under "[ambient-bootstrap]".

import type { AmbientBrowserState } from '../stores/device-data-store';
import type { RouteId } from '../stores/routes';

export interface AmbientBootstrapInputs {
  deviceId: string | null;
  hasShow: boolean;
  controllable: boolean;
  route: RouteId;
  activeCommand: string | null;
  /** Whether the device's show file list is known. */
  hasShowFilenames: boolean;
  bootstrapRunning: boolean;
  fileBootstrapInFlight: boolean;
  stepInFlight: boolean;
  triggerDialogOpen: boolean;
  tab: string;
  manualTestingTab: string;
  browser: AmbientBrowserState | undefined;
  hasAudioState: boolean;
  audioRefreshRunning: boolean;
}

export type AmbientBootstrapStep =
  { kind: 'none' } | { kind: 'list'; storage: string; path: string } | { kind: 'audio-state' };

export interface AmbientBootstrapDecision {
  /** The log lines, each the arguments of one console line. */
  lines: unknown[][];
  step: AmbientBootstrapStep;
}

const TAG = '[ambient-bootstrap]';
const none = (...lines: unknown[][]): AmbientBootstrapDecision => ({ lines, step: { kind: 'none' } });

export function ambientBootstrapStep(i: AmbientBootstrapInputs): AmbientBootstrapDecision {
  if (!i.deviceId || !i.hasShow || !i.controllable || i.route !== 'ble' || i.activeCommand) {
    return none([
      TAG,
      'skipped — missing prereqs',
      {
        deviceId: i.deviceId,
        hasShow: i.hasShow,
        controllable: i.controllable,
        route: i.route,
        activeCommand: i.activeCommand,
      },
    ]);
  }
  if (!i.hasShowFilenames) return none([TAG, 'waiting for show file list']);
  if (i.bootstrapRunning) return none([TAG, 'waiting for file bootstrap progress']);
  if (i.fileBootstrapInFlight) return none([TAG, 'waiting for file bootstrap request']);
  if (i.stepInFlight) return none([TAG, 'waiting for step in flight']);
  const wanted = i.triggerDialogOpen || (i.tab === 'manual-testing' && i.manualTestingTab === 'audio');
  if (!i.browser?.loaded) {
    if (!wanted) return none();
    if (i.browser?.loading) return none([TAG, 'step 2: waiting for LIST_FILES response (loading=true)']);
    return {
      lines: [[TAG, 'step 2: sending LIST_FILES:SD']],
      step: { kind: 'list', storage: i.browser?.storage ?? 'SD', path: i.browser?.path ?? '/' },
    };
  }
  const loaded = [TAG, `✅ files loaded — ${i.browser.entries.length} entries cached`];
  if (wanted && !i.hasAudioState && !i.audioRefreshRunning) {
    return { lines: [loaded, [TAG, 'step 3: sending GET_AUDIO_STATE']], step: { kind: 'audio-state' } };
  }
  return none(loaded);
}
