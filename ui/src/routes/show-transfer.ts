// Writing the edited show back to the open device and running it: the
// trigger file save, the master switch, initialising a trigger file from the
// controller, the trigger policy, reboot and playing and stopping. Over
// WiFi every write goes through the route-aware `writeFile`; over Bluetooth as
// one "SAVE_FILE" text that the back end uploads in stages.

import type { Bridge } from '../bridge/bridge';
import { buildProtocolCommandText } from '../bridge/helpers';
import { errorText } from '../bridge/invoke';
import type { BleServiceStatus, ProtocolCommand } from '../bridge/types';
import type { RouteId } from '../stores/routes';
import type { BleStore } from '../stores/ble-store';
import type { DeviceDataStore } from '../stores/device-data-store';
import {
  deviceTriggerFile,
  initialTriggerFile,
  mapShows,
  parseTriggerFile,
  policyWithDefaults,
  prepareTriggerForDevice,
  showFileKey,
  writtenShowJson,
  type IdSource,
  type ShowResponse,
  type TriggerPolicy,
} from '../show/model';
import { sharedWhereSame } from '../show/timeline-view';
import { triggerFileOutputCount } from '../devices/controller-file';

export const REFRESH_AFTER_WRITE_MS = 800;
export const REFRESH_AFTER_COMMAND_MS: readonly number[] = [400, 900, 1800];
const LOGGED_HEAD = 200;

/** The editor state the transfer reads and moves. */
export interface EditorPort {
  deviceId(): string | null;
  document(): ShowResponse | null;
  /** Whether a trigger tab is on show. */
  hasActiveTab(): boolean;
  /**
   * Whether the device's copy of the open file changed since the document
   * was loaded: a re-read brought another copy while edits were kept.
   */
  deviceCopyChanged(): boolean;
  setDocument(doc: ShowResponse | null): void;
  /** The device holds `doc` now (what was sent): the baseline, and the copy the document is over. */
  setBaseline(doc: ShowResponse | null): void;
  /**
   * The device holds `doc` as its `file` now, written from the device's own
   * copy rather than from the document: where that file is open under kept
   * edits, the copy they are over (`writtenUnder`).
   */
  heldOnDevice(deviceId: string, file: string, doc: ShowResponse): void;
  setSavingShowDeviceId(id: string | null): void;
  closeTriggerInitDialog(): void;
}

/** The route-aware operations of one device that the transfer uses. */
export interface TransferOperations {
  writeFile(file: string, content: string): Promise<unknown>;
  reboot(): Promise<unknown>;
  runShow(): Promise<unknown>;
  runTrigger(trigger: number): Promise<unknown>;
  stopShow(): Promise<unknown>;
}

export interface TransferDeps {
  editor: EditorPort;
  ble: BleStore;
  data: DeviceDataStore;
  route(deviceId: string): RouteId;
  ops(deviceId: string): TransferOperations;
  bridge: Pick<Bridge, 'sendDeviceText' | 'saveBleCacheEntry' | 'getBleScanSnapshot'>;
  setTimeout(fn: () => void, ms: number): unknown;
  newId: IdSource;
  /** Forgets the file load's marks of a file, so that the next load reads it again. */
  forgetFileMarks?(deviceId: string, file: string): void;
  /** Asks the user a yes-or-no question; answers no when nobody can be asked. */
  confirm?(question: string): boolean;
  log?: Pick<Console, 'log' | 'warn' | 'error'>;
}

const deepCopy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

/** The MD5 the device last reported for a trigger file (its name without .json), else for `trigger`. */
export function cacheMd5For(md5s: Readonly<Record<string, string>> | undefined, file: string): string | null {
  const base = file.replace(/\.json$/i, '');
  return md5s?.[base] ?? md5s?.trigger ?? null;
}

export function createShowTransfer(deps: TransferDeps) {
  const { editor, ble, data, bridge } = deps;
  const log = deps.log ?? console;
  const message = (text: string) => ble.getState().setScanMessage(text);
  const stored = (snapshot: BleServiceStatus) => ble.getState().setScanSnapshot(snapshot);

  async function refresh(): Promise<void> {
    try {
      stored(await bridge.getBleScanSnapshot());
    } catch (e) {
      log.warn('[show-transfer] snapshot refresh failed:', errorText(e));
    }
  }
  const refreshLater = (ms: number) => deps.setTimeout(() => void refresh(), ms);

  function cacheFile(deviceId: string, file: string, doc: ShowResponse | null) {
    data.getState().setDeviceShowCache((cache) => {
      const files = { ...(cache[deviceId] ?? {}) };
      if (doc) files[file] = doc;
      else delete files[file];
      return { ...cache, [deviceId]: files };
    });
  }

  /** Writes one file over the device's route; over Bluetooth the answered snapshot is stored. */
  async function writeOver(deviceId: string, file: string, json: string): Promise<void> {
    if (deps.route(deviceId) === 'ble') stored(await bridge.sendDeviceText(deviceId, `SAVE_FILE:/${file}:${json}`));
    else await deps.ops(deviceId).writeFile(file, json);
  }

  /**
   * A trigger file as sent, in the form a read of it from the device gives
   * (the route's output count, the device's time zone), so that a re-read of
   * what was sent is the same copy; null while the output count is unknown.
   */
  function sentAsRead(deviceId: string, file: string, json: string): ShowResponse | null {
    const state = data.getState();
    const outputs = triggerFileOutputCount(state.controllerByDevice[deviceId], deps.route(deviceId) === 'ble');
    return outputs === null ? null : parseTriggerFile(json, file, outputs, state.deviceTimezone || 'UTC');
  }

  async function executeSaveTriggerToDevice(fileName: string): Promise<void> {
    const deviceId = editor.deviceId();
    const doc = editor.document();
    if (!deviceId || !doc) {
      log.warn('[show-save] nothing to save: no open device or no document');
      return;
    }
    const file = showFileKey(fileName);
    // A file the device holds but that was never read from it is replaced
    // only when the user says so: its content is unknown here.
    const unread = data.getState().unreadFilesByDevice[deviceId]?.[file];
    if (unread !== undefined) {
      const question =
        `${file} could not be read from the device (${unread}), so what it holds now is unknown. ` +
        'Send this document and replace it?';
      if (!(deps.confirm?.(question) ?? false)) {
        message(`Not sent: ${file} was never read from the device.`);
        return;
      }
    } else if (editor.deviceCopyChanged()) {
      // Nor, unasked, over a copy that changed on the device under the kept edits:
      // declined, nothing is sent and the status line's word of that copy stays.
      const question = `${file} changed on the device since it was loaded. Send yours over it?`;
      if (!(deps.confirm?.(question) ?? false)) return;
    }
    const prepared = prepareTriggerForDevice(doc, deps.newId);
    const json = JSON.stringify(deviceTriggerFile(prepared, data.getState().deviceTimezone, deps.newId));
    const saved = () => {
      const sent = sentAsRead(deviceId, file, json) ?? prepared;
      cacheFile(deviceId, file, sent);
      if (unread !== undefined) {
        data.getState().setUnreadFilesByDevice((all) => {
          const { [file]: _read, ...rest } = all[deviceId] ?? {};
          return { ...all, [deviceId]: rest };
        });
      }
      // A copy of what was sent, sharing the parts that are the same with the
      // document sent, from which any edit made meanwhile was made.
      const copy = sharedWhereSame(deepCopy(sent), doc) as ShowResponse;
      // Edits made while the file went out are the user's: they stay, over what the device now holds.
      if (editor.document() === doc) editor.setDocument(copy);
      editor.setBaseline(copy);
    };
    editor.setSavingShowDeviceId(deviceId);

    if (deps.route(deviceId) !== 'ble') {
      message(`Saving ${file} over WiFi…`);
      try {
        await deps.ops(deviceId).writeFile(file, json);
        saved();
        message(`Saved ${file} over WiFi.`);
      } catch (e) {
        message(`WiFi save failed: ${errorText(e)}`);
      } finally {
        editor.setSavingShowDeviceId(null);
      }
      return;
    }

    ble.getState().setBleExclusiveDeviceId(deviceId);
    message(`Uploading SAVE_FILE (${file}) to ${deviceId}...`);
    const text = `SAVE_FILE:/${file}:${json}`;
    log.log(`[show-save] SAVE_FILE length ${text.length}: ${text.slice(0, LOGGED_HEAD)}`);
    try {
      stored(await bridge.sendDeviceText(deviceId, text));
      saved();
      const md5 = cacheMd5For(data.getState().deviceMd5sByDevice[deviceId], file);
      if (md5 !== null) {
        try {
          await bridge.saveBleCacheEntry(deviceId, file, md5, json);
        } catch (e) {
          log.warn('[ble-cache] update trigger file after save failed:', errorText(e));
        }
      }
      message(`SAVE_FILE (${file}) completed on ${deviceId}.`);
      refreshLater(REFRESH_AFTER_WRITE_MS);
    } catch (e) {
      await refresh();
      message(`SAVE_FILE failed: ${errorText(e)}`);
    } finally {
      editor.setSavingShowDeviceId(null);
      ble.getState().setBleExclusiveDeviceId(null);
    }
  }

  async function handleToggleShowEnabled(): Promise<void> {
    const deviceId = editor.deviceId();
    if (!deviceId) return;
    const state = data.getState();
    const doc = state.deviceShowCache[deviceId]?.['show.json'] ?? state.showResponsesByDevice[deviceId];
    if (!doc || !Array.isArray(doc.shows) || doc.shows.length === 0) {
      message('Cannot toggle show: show.json not loaded from device.');
      return;
    }
    const enable = doc.shows[0]?.isEnabled === false;
    const { text, asRead } = writtenShowJson(mapShows(doc, (show) => ({ ...show, isEnabled: enable })));
    message(`${enable ? 'Enabling' : 'Disabling'} show on ${deviceId}...`);
    editor.setSavingShowDeviceId(deviceId);
    try {
      await writeOver(deviceId, 'show.json', text);
      // What the device holds now, as a re-read of it will give it.
      editor.heldOnDevice(deviceId, 'show.json', asRead);
      data.getState().setShowResponsesByDevice((m) => ({ ...m, [deviceId]: asRead }));
      cacheFile(deviceId, 'show.json', asRead);
      message(`Show ${enable ? 'enabled' : 'disabled'} on ${deviceId}.`);
      refreshLater(REFRESH_AFTER_WRITE_MS);
    } catch (e) {
      await refresh();
      message(`SAVE_FILE (show enable) failed: ${errorText(e)}`);
    } finally {
      editor.setSavingShowDeviceId(null);
    }
  }

  async function handleInitTriggerFromController(deviceId: string, fileName: string): Promise<void> {
    editor.closeTriggerInitDialog();
    const controller = data.getState().controllerByDevice[deviceId];
    if (!controller) {
      message('Cannot initialize: controller config not loaded.');
      return;
    }
    const file = showFileKey(fileName);
    message(`Initializing ${file} from controller config…`);
    try {
      await writeOver(deviceId, file, JSON.stringify(initialTriggerFile(file, controller)));
      cacheFile(deviceId, file, null);
      deps.forgetFileMarks?.(deviceId, file);
      message(`${file} initialized successfully.`);
    } catch (e) {
      message(`Failed to initialize ${file}: ${errorText(e)}`);
    }
  }

  function handleTriggerOptionChange(change: Partial<TriggerPolicy>): void {
    const doc = editor.document();
    if (!editor.deviceId() || !editor.hasActiveTab() || !doc) return;
    editor.setDocument({ ...doc, policy: { ...policyWithDefaults(doc.policy), ...change } });
  }

  async function handleReboot(): Promise<void> {
    const deviceId = editor.deviceId();
    if (!deviceId) return;
    message(`Rebooting ${deviceId}…`);
    try {
      const answer = (await deps.ops(deviceId).reboot()) as { snapshot?: BleServiceStatus } | null;
      if (answer && typeof answer === 'object' && answer.snapshot) stored(answer.snapshot);
    } catch (e) {
      // The device often drops its link before it answers.
      log.warn('[show-transfer] reboot:', errorText(e));
    }
    message(`Waiting for ${deviceId} to reboot — reconnecting automatically…`);
  }

  async function handleSendCommand(deviceId: string, command: ProtocolCommand, value: string): Promise<void> {
    const text = buildProtocolCommandText(command, value);
    ble.getState().setSendingCommandDeviceId(deviceId);
    message(`Sending ${command.name} to ${deviceId}...`);
    try {
      stored(await bridge.sendDeviceText(deviceId, text));
      if (command.name === 'RUN_TRIGGER') message(`Started show playback on ${deviceId}.`);
      else if (command.name === 'STOP_ALL') message(`Stopped playback and outputs on ${deviceId}.`);
      for (const ms of REFRESH_AFTER_COMMAND_MS) refreshLater(ms);
    } catch (e) {
      await refresh();
      message(`${command.name} failed: ${errorText(e)}`);
    } finally {
      ble.getState().setSendingCommandDeviceId(null);
    }
  }

  /**
   * Plays the device's show, or one trigger of it: over Bluetooth as the
   * protocol's `command` text, whose outcome is the status line's; over the
   * other routes as the route-aware run, whose failure is raised.
   */
  async function playShow(deviceId: string, command: ProtocolCommand, trigger: number | null): Promise<void> {
    if (deps.route(deviceId) === 'ble')
      return handleSendCommand(deviceId, command, trigger === null ? '' : String(trigger));
    const ops = deps.ops(deviceId);
    await (trigger === null ? ops.runShow() : ops.runTrigger(trigger));
  }

  /** Stops the device's show and outputs, as `playShow` plays it. */
  async function stopShow(deviceId: string, command: ProtocolCommand): Promise<void> {
    if (deps.route(deviceId) === 'ble') return handleSendCommand(deviceId, command, '');
    await deps.ops(deviceId).stopShow();
  }

  return {
    playShow,
    stopShow,
    executeSaveTriggerToDevice,
    handleToggleShowEnabled,
    handleInitTriggerFromController,
    handleTriggerOptionChange,
    handleReboot,
    handleSendCommand,
    refresh,
  };
}

export type ShowTransfer = ReturnType<typeof createShowTransfer>;
