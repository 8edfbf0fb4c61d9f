import { afterEach, describe, expect, it, vi } from 'vitest';

import { clipEditorFor, saveClipEditor, type TimelineClipEditor } from '../../src/show/dialog-rules';
import { addSequence, applyDrag, removeSequence, type DragState } from '../../src/show/editing';
import {
  localShowFile,
  showDurationSeconds,
  type ShowResponse,
  type Show,
  type ClipSource,
} from '../../src/show/model';
import type { JsonObject } from '../../src/bridge/types';
import { parseControllerFile } from '../../src/devices/controller-file';
import { runLanLoad } from '../../src/devices/lan-load';
import { emptyRouterMarks, routeReplies } from '../../src/devices/reply-router';
import { operationsFor } from '../../src/routes/operations';
import { createShowTransfer, type EditorPort } from '../../src/routes/show-transfer';
import { ambientOperations, audioSelection } from '../../src/audio/controls';
import { FALLBACK_SET_VOLUME } from '../../src/bridge/builtin-records';
import { DEMO_FILES } from '../../src/demo/data';
import { heldOnDevice } from '../../src/hooks/useTimelineView';
import { createShowEditorStore } from '../../src/stores/show-editor-store';
import { createDeviceDataStore, initialDeviceDataValues } from '../../src/stores/device-data-store';
import { routeOf } from '../../src/stores/routes';
import {
  cachedDocumentOf,
  changedOnDevice,
  hasUnsavedChanges,
  loadOpenFile,
  openFileAfter,
  selectedShowIdFor,
  selectedShowOf,
  unreadFileBlank,
  updateSelectedShow,
  type EditorDocument,
  type LoadedDocument,
  type OpenFile,
} from '../../src/show/timeline-view';
import { bridgeWith } from './fake-host';
import { routesFixture, type RoutesFixture } from './routes-fixture';
import { scanSnapshot } from './snapshots';

const show = (id: number, name = `S${id}`, seqs: Array<[string, number, number]> = []): Show => ({
  id,
  name,
  duration: null,
  isEnabled: true,
  triggerType: 'manual',
  scheduleTime: null,
  outputs: [
    {
      outputId: 'output-1',
      name: '',
      enabled: true,
      programStart: null,
      programEnd: null,
      activationSequences: seqs.map(([sid, start, duration]) => ({ id: sid, start, duration })),
    },
  ],
  sounds: {},
});
const doc = (...shows: Show[]): ShowResponse => ({ shows });

/** A device on `route` in a routes fixture where every write succeeds, with its controller and time zone. */
function deviceOn(deviceId: string, route: 'ble' | 'wifi', controller: JsonObject, timeZone: string): RoutesFixture {
  const answered = () => scanSnapshot([], { lastEvent: 'sent' });
  const f = routesFixture({
    send_ble_command: answered,
    get_ble_scan_snapshot: answered,
    lan_send_command: () => ({ id: 'x', status: 'ok', detail: null, data: { md5: 'm' } }),
    lan_write_file_staged: () => ({ md5: 'm' }),
  });
  if (route === 'wifi') {
    f.seedLanDevice(deviceId);
    f.routeStore.getState().setRoute(deviceId, 'wifi');
  }
  f.data
    .getState()
    .setControllerByDevice({ [deviceId]: parseControllerFile(JSON.stringify(controller)) as JsonObject });
  f.data.getState().setDeviceTimezone(timeZone);
  return f;
}

/** The transfer over the fixture and `editor`, as the interface builds it; every question is kept and answered no. */
function transferOver(f: RoutesFixture, editor: EditorPort, questions: string[]) {
  let ids = 0;
  return createShowTransfer({
    editor,
    ble: f.ble,
    data: f.data,
    route: (id) => routeOf(f.routeStore.getState().routeByDevice, id),
    ops: (id) => operationsFor(f.routes.operations, id),
    bridge: bridgeWith(f.host),
    setTimeout: () => {},
    newId: () => `new-${++ids}`,
    log: { log: () => {}, warn: () => {}, error: () => {} },
    confirm: (question) => {
      questions.push(question);
      return false;
    },
  });
}

/** The text the fixture's last write carried to the device as `file`, on either route. */
function lastWritten(f: RoutesFixture, file: string): string {
  const call = f.host.calls
    .filter(([cmd]) => /^(send_ble_command|lan_send_command|lan_write_file_staged)$/.test(cmd))
    .at(-1)!;
  const args = call[1] as { commandText?: string; args?: { content: string }; content?: string };
  return args.commandText?.slice(`SAVE_FILE:/${file}:`.length) ?? args.args?.content ?? (args.content as string);
}

/** `file` as the WiFi load stores it in the cache, read from a device that holds `files`. */
async function readOverWifi(
  deviceId: string,
  files: Record<string, string>,
  file: string,
  controller: JsonObject | null,
  timeZone: string,
): Promise<ShowResponse> {
  const data = createDeviceDataStore(null, () => timeZone);
  if (controller) data.getState().setControllerByDevice({ [deviceId]: controller });
  const fail = (what: string) => Promise.reject(new Error(`no ${what}`));
  const listing = { files: Object.keys(files).map((name) => ({ name, size: 1, type: 'file' })) };
  await runLanLoad({
    deviceId,
    route: 'wifi',
    ops: {
      readFile: (name) => (name in files ? Promise.resolve(files[name]!) : fail(name)),
      listFiles: () => Promise.resolve(JSON.stringify(listing)),
      getBuildInfo: () => fail('build info'),
      writeFile: () => Promise.resolve('ok'),
    },
    data,
    setScanMessage: () => {},
    isCurrent: () => true,
    timeZone: () => timeZone,
    selectTrigger: () => {},
    log: () => {},
  });
  return data.getState().deviceShowCache[deviceId]?.[file] as ShowResponse;
}

describe('loading the open file into the editor', () => {
  const trigger1 = doc(show(1, 'Trigger1'));
  const trigger1Reread = doc(show(1, 'Trigger1'));
  // The device's copy after someone else changed it: another name, and a clip.
  const trigger1Changed = doc(show(1, 'Back door', [['x', 1, 1]]));
  const trigger2 = doc(show(2, 'Trigger2'));
  const at = (cached: ShowResponse | null, fileKey = 'trigger1.json', deviceId = 'd'): OpenFile => ({
    deviceId,
    fileKey,
    cached,
    deviceCopy: cached,
  });
  // The file's cache entry dropped by a reload: the device's copy read before is remembered.
  const gap = (deviceCopy: ShowResponse | null): OpenFile => ({ ...at(null), deviceCopy });
  const empty: EditorDocument = { document: null, baseline: null, loaded: null };
  // What the editor holds: trigger1 as loaded, or with its name changed.
  const loaded = loadOpenFile(null, at(trigger1), empty) as EditorDocument;
  const unchanged: EditorDocument = loaded;
  const rename = (d: ShowResponse | null, name: string) => updateSelectedShow(d, '1', (s) => ({ ...s, name }));
  const edited: EditorDocument = { ...loaded, document: rename(loaded.document, 'edited') };
  // After OK to "Discard the changes…?" the document is its baseline again.
  const discarded: EditorDocument = { ...loaded, document: edited.baseline };
  // The edits kept over the device's changed copy, which is now the baseline.
  const over = loadOpenFile(at(trigger1), at(trigger1Changed), edited) as EditorDocument;
  const typedBack: EditorDocument = { ...over, document: rename(over.document, 'Trigger1') };
  // The device's copy changed once more.
  const trigger1Third = doc(show(1, 'Side door', [['y', 2, 1]]));
  const CHANGED = "trigger1.json changed on the device; your edits are kept — ↺ Refresh takes the device's copy.";
  const NOTHING_LEFT = "Nothing is left of your edits to trigger1.json, so the device's copy is open.";

  // What the editor must show afterwards: 'kept' (unchanged), a document
  // loaded as it is (also the baseline), or the user's document kept over a
  // baseline that moved, with the status line's word.
  type Want =
    'kept' | ShowResponse | null | { document: ShowResponse | null; baseline: ShowResponse; notice: string | null };
  // Each row: what was open before, what is open now, what the editor held, what it must show,
  // and whether the user is still at a field of the editor (its focus, or text not yet written in).
  const rows: Array<[string, OpenFile | null, OpenFile, EditorDocument, Want, boolean?]> = [
    ['first load', null, at(trigger1), empty, trigger1],
    ['the same cached object again, edited', at(trigger1), at(trigger1), edited, 'kept'],
    ['the same cached object again, unchanged', at(trigger1), at(trigger1), unchanged, 'kept'],
    [
      'a re-read of an unchanged document that brings the same copy: kept',
      at(trigger1),
      at(trigger1Reread),
      unchanged,
      'kept',
    ],
    ['a re-read of an edited document keeps the edits', at(trigger1), at(trigger1Reread), edited, 'kept'],
    ["a reload drops the file's cache entry: edits kept", at(trigger1), at(null), edited, 'kept'],
    ["a reload drops the file's cache entry: unchanged goes", at(trigger1), at(null), unchanged, null],
    ["the reload's copy comes in over kept edits: still kept", gap(trigger1), at(trigger1Reread), edited, 'kept'],
    ['after OK to the question the reload replaces it', at(trigger1), at(null), discarded, null],
    ["after OK the device's copy comes in", gap(trigger1), at(trigger1Reread), empty, trigger1Reread],
    ['another file (the switch asked) loads it', at(trigger1), at(trigger2, 'trigger2.json'), edited, trigger2],
    ['another device (the switch asked) loads it', at(trigger1), at(trigger1, 'trigger1.json', 'e'), edited, trigger1],
    [
      'another device without the edited file (the switch asked) empties the editor',
      at(trigger1),
      at(null, 'trigger1.json', 'e'),
      edited,
      null,
    ],
    ['the file disappears from an unchanged editor', at(trigger1), at(null), unchanged, null],
    // The device's copy changed while edits were kept: they stay, the pill compares with the new copy.
    [
      'a re-read brings another copy under edits: kept over it, and said',
      at(trigger1),
      at(trigger1Changed),
      edited,
      { document: edited.document, baseline: trigger1Changed, notice: CHANGED },
    ],
    [
      "the reload's changed copy comes in under edits: kept over it, and said",
      gap(trigger1),
      at(trigger1Changed),
      edited,
      { document: edited.document, baseline: trigger1Changed, notice: CHANGED },
    ],
    [
      'the changed copy read once more: kept, nothing said again',
      gap(trigger1Changed),
      at(structuredClone(trigger1Changed)),
      over,
      'kept',
    ],
    [
      'a copy read under edits where none was known before: kept over it, no change claimed',
      gap(null),
      at(trigger1Changed),
      edited,
      { document: edited.document, baseline: trigger1Changed, notice: null },
    ],
    [
      'an unrelated change of the document: kept over the new copy',
      at(trigger1Changed),
      at(trigger1Changed),
      over,
      'kept',
    ],
    [
      "the edits typed back: nothing is left to keep, the device's copy comes in",
      at(trigger1Changed),
      at(trigger1Changed),
      typedBack,
      { document: trigger1Changed, baseline: trigger1Changed, notice: NOTHING_LEFT },
    ],
    [
      'the edits typed back while the user is still at the field: kept until they are done',
      at(trigger1Changed),
      at(trigger1Changed),
      typedBack,
      'kept',
      true,
    ],
    [
      'typed back, still at the field, the same changed copy read again: kept',
      at(trigger1Changed),
      at(structuredClone(trigger1Changed)),
      typedBack,
      'kept',
      true,
    ],
    [
      'typed back, still at the field, yet another copy read: kept over it, and said',
      at(trigger1Changed),
      at(trigger1Third),
      typedBack,
      { document: typedBack.document, baseline: trigger1Third, notice: CHANGED },
      true,
    ],
    [
      "typed back and done, another copy read: the device's copy comes in",
      at(trigger1Changed),
      at(trigger1Third),
      typedBack,
      { document: trigger1Third, baseline: trigger1Third, notice: NOTHING_LEFT },
    ],
    [
      'the device went back to the copy the edits were made over: kept, nothing said',
      at(trigger1Changed),
      at(trigger1Reread),
      over,
      { document: edited.document, baseline: trigger1Reread, notice: null },
    ],
    [
      'the device now holds what the editor does: kept, and saved',
      at(trigger1),
      at(edited.document),
      edited,
      { document: edited.document, baseline: edited.document as ShowResponse, notice: null },
    ],
    [
      'an unchanged document over a re-read changed copy takes it',
      at(trigger1),
      at(trigger1Changed),
      unchanged,
      trigger1Changed,
    ],
  ];
  it.each(rows)('%s', (_name, previous, next, open, want, atWork = false) => {
    const result: LoadedDocument | null = loadOpenFile(previous, next, open, atWork);
    if (want === 'kept') {
      expect(result).toBeNull();
      return;
    }
    expect(result).not.toBeNull();
    // What the edits were made over is the baseline's very object exactly when it is the same text:
    // the changed answer is that identity, worked out here once.
    const sameText = JSON.stringify(result?.loaded) === JSON.stringify(result?.baseline);
    expect(result?.loaded === result?.baseline).toBe(sameText);
    if (want === null || 'shows' in want) {
      expect(result?.document).toEqual(want);
      // The baseline's text is the loaded document's, and so is what edits start from.
      expect(JSON.stringify(result?.baseline ?? null)).toBe(JSON.stringify(want));
      expect(JSON.stringify(result?.loaded ?? null)).toBe(JSON.stringify(want));
      // A copy: editing the document never touches the cache.
      if (want !== null) expect(result?.document).not.toBe(next.cached);
      // Right after a load nothing is unsaved, and nothing is said.
      expect(hasUnsavedChanges(result?.document ?? null, result?.baseline ?? null)).toBe(false);
      expect(result?.notice).toBeNull();
      return;
    }
    // The user's document, its very objects; the baseline the device's copy, a copy of it.
    if (want.document === open.document) expect(result?.document).toBe(open.document);
    else expect(result?.document).toEqual(want.document);
    expect(result?.baseline).toEqual(want.baseline);
    expect(result?.baseline).not.toBe(next.cached);
    expect(result?.notice).toBe(want.notice);
    // The pill compares with the device's copy: edits over another copy are unsaved, a document
    // that is the device's copy is saved.
    const same = JSON.stringify(want.document) === JSON.stringify(want.baseline);
    expect(hasUnsavedChanges(result?.document ?? null, result?.baseline ?? null)).toBe(!same);
    // A Send over it asks exactly while the edits are over a copy they were not made over.
    expect(changedOnDevice(result as LoadedDocument)).toBe(want.notice === CHANGED);
  });

  it('never shows "Saved" over another copy: the edits typed back bring the device\'s copy in', () => {
    // Typed back, the document is the copy first loaded: against it the pill would read "Saved",
    // against the device's copy it does not, and that copy comes in.
    expect(hasUnsavedChanges(typedBack.document, edited.baseline)).toBe(false);
    expect(hasUnsavedChanges(typedBack.document, typedBack.baseline)).toBe(true);
    const back = loadOpenFile(at(trigger1Changed), at(trigger1Changed), typedBack) as LoadedDocument;
    expect(back.document).toBe(back.baseline);
    expect(back.document?.shows[0]?.name).toBe('Back door');
    expect(changedOnDevice(back)).toBe(false);
    // Once the device's copy is open, edits are edits over it again.
    const renamed = { ...back, document: rename(back.document, 'Trigger1') };
    expect(loadOpenFile(at(trigger1Changed), at(trigger1Changed), renamed)).toBeNull();
  });

  it('works out the changed answer once: a key over a changed copy walks no more than the lane the device changed', () => {
    // A 10,000-event show on 8 outputs, every object counting the reads made of it.
    const EVENTS = 10_000;
    const lanes = Array.from({ length: 8 }, (_, o) =>
      Array.from({ length: EVENTS / 8 }, (_, i): [string, number, number] => [`e${o}-${i}`, i * 0.5, 0.25]),
    );
    const big = doc({
      ...show(1, 'Door'),
      outputs: lanes.map((events, o) => ({ ...show(1, '', events).outputs[0]!, outputId: `output-${o + 1}` })),
    });
    let reads = 0;
    const proxies = new WeakMap<object, object>();
    const counting = <T>(value: T): T => {
      if (typeof value !== 'object' || value === null) return value;
      const known = proxies.get(value);
      if (known) return known as T;
      const parts = Array.isArray(value)
        ? value.map(counting)
        : Object.fromEntries(Object.entries(value).map(([k, v]) => [k, counting(v)]));
      const proxy = new Proxy(parts, {
        get: (t, k, r) => (reads++, Reflect.get(t, k, r) as unknown),
        ownKeys: (t) => (reads++, Reflect.ownKeys(t)),
      });
      proxies.set(value, proxy);
      return proxy as T;
    };
    const file = (cached: ShowResponse) => at(cached);
    const first = loadOpenFile(null, file(big), empty) as EditorDocument;
    const editedBig: EditorDocument = { ...first, document: rename(first.document, 'Door at night') };
    // The device's copy read again with the last event of its last lane moved: a change far down the show.
    const theirs = structuredClone(big);
    theirs.shows[0]!.outputs[7]!.activationSequences.at(-1)!.start += 0.01;
    const overTheirs = { ...editedBig, ...loadOpenFile(file(big), file(theirs), editedBig) } as EditorDocument;
    expect(changedOnDevice(overTheirs)).toBe(true);

    /** The most reads one key makes of the documents: the load rule's look after it, and the unsaved flag. */
    const perKey = (state: EditorDocument, cached: ShowResponse) => {
      const open = counting(state);
      let most = 0;
      let current = open.document;
      for (const name of ['Door at night!', 'Door at nigh', 'Door']) {
        current = rename(current, name);
        reads = 0;
        // Typed back to the first name, the user is still at the field: the look weighs the edits.
        loadOpenFile(file(cached), file(cached), { ...open, document: current }, true);
        hasUnsavedChanges(current, open.baseline);
        most = Math.max(most, reads);
      }
      return most;
    };
    const overLoaded = perKey(editedBig, big);
    const overChanged = perKey(overTheirs, theirs);
    // A walk of the whole show reads every one of its events; a key over the loaded copy reads a show's fields.
    expect(overLoaded).toBeLessThan(100);
    expect(overChanged).toBeLessThan(overLoaded + 4 * (EVENTS / 8));
  });

  // The device's copy read back by the device's own readers (the Bluetooth
  // reply router, the load over WiFi) after a Send of the edited document,
  // or under a library copy opened into the file's tab: it is what the
  // device held or was sent, so the edits are kept and nothing is said or
  // asked. Each case over both routes, whose readers fit a different count
  // of outputs when the controller has a motor.
  describe('with the device form read back', () => {
    afterEach(() => {
      vi.useRealTimers();
    });
    const DEVICE = 'AA:BB:CC:00:00:07';
    const RELAYS = {
      peripherals: {
        outputs: [
          { id: 1, type: 'relay' },
          { id: 2, type: 'relay' },
        ],
      },
    };
    const WITH_MOTOR = {
      peripherals: {
        outputs: [
          { id: 1, type: 'relay' },
          { id: 2, type: 'pwm' },
          { id: 3, type: 'motor' },
        ],
      },
    };
    const output = (k: number, events: Array<[string, number, number]> = []) => ({
      outputId: `output-${k}`,
      name: `Output ${k}`,
      enabled: true,
      programStart: null,
      programEnd: null,
      activationSequences: events.map(([id, start, duration]) => ({ id, start, duration })),
    });
    // trigger1.json as the device holds it (the device form).
    const deviceFile = (entry: JsonObject) =>
      JSON.stringify({
        enabled: true,
        retrigger_mode: 'none',
        cooldown_ms: 0,
        triggers: [
          {
            id: 1,
            name: 'Door',
            isEnabled: true,
            triggerType: 'manual',
            duration: '4000',
            showDuration: '4000',
            preDelay: '0',
            postDelay: '0',
            outputs: [output(1, [['a', 0.5, 1]]), output(2)],
            sounds: { trigger: { sequences: [], volume: 50, source: 'internal', file: '/audio/bell.mp3' } },
            ...entry,
          },
        ],
      });
    const renamed = (name: string) => (d: ShowResponse) => updateSelectedShow(d, '1', (s) => ({ ...s, name }))!;
    const scheduled = (at: string) => (d: ShowResponse) =>
      updateSelectedShow(d, '1', (s) => ({ ...s, name: 'Door at dawn', scheduleTime: at }))!;
    // A white event on a fixture without a white channel: a Send folds it into the colours under new ids.
    const withWhite = (d: ShowResponse) =>
      updateSelectedShow(d, '1', (s) => ({
        ...s,
        dmx: s.dmx?.map((f) => ({ ...f, whiteSequences: [{ id: 'w', start: 1, duration: 0.5 }] })),
      }))!;
    const library: ShowResponse = {
      shows: [{ ...show(1, 'Door from the library', [['lib', 2, 1]]), interruptible: true }],
      policy: { enabled: true, retrigger_mode: 'restart', cooldown_ms: 500 },
    };

    interface Case {
      controller: JsonObject;
      timeZone: string;
      device: string;
      /** The edit before the Send; null: a library copy is opened into the tab instead. */
      first: ((d: ShowResponse) => ShowResponse) | null;
      then: (d: ShowResponse) => ShowResponse;
    }
    const cases: Record<string, Case> = {
      'a plain show': {
        controller: RELAYS,
        timeZone: 'UTC',
        device: deviceFile({}),
        first: renamed('Door at night'),
        then: renamed('Door by day'),
      },
      'a scheduled show in Europe/Berlin': {
        controller: RELAYS,
        timeZone: 'Europe/Berlin',
        // 01:30 UTC on the day clocks go forward: 03:30 there.
        device: deviceFile({
          triggerType: 'time',
          scheduleTime: '01:30:00',
          scheduleYear: 2026,
          scheduleMonth: 3,
          scheduleDay: 29,
        }),
        // The hour that comes twice on the day clocks go back.
        first: scheduled('2026-10-25T02:30'),
        then: renamed('Door at dusk'),
      },
      'a show with DMX and motor outputs': {
        controller: WITH_MOTOR,
        timeZone: 'UTC',
        device: deviceFile({
          interruptible: true,
          interruptInputs: [1],
          postDelayEnabled: true,
          postDelay: '1500',
          motorReset: { enabled: true, direction: 'B', park: true },
          outputs: [output(1, [['a', 0.5, 1]]), output(2), output(3)],
          dmx: [{ address: 1, name: 'Wash', redSequences: [{ id: 'r', start: 0, duration: 1 }], strobeSequences: [] }],
          motor: [{ start: 0, interval_ms: 100, speeds: [0, 40, -40, 0] }],
        }),
        first: withWhite,
        then: renamed('Door with fog'),
      },
      'a library copy opened into the tab': {
        controller: RELAYS,
        timeZone: 'UTC',
        device: deviceFile({}),
        first: null,
        then: renamed('Library door, edited'),
      },
    };

    /** The device's text for trigger1.json as the route's own reader stores it in the cache. */
    async function readOver(route: 'ble' | 'wifi', text: string, c: Case): Promise<ShowResponse> {
      const controller = parseControllerFile(JSON.stringify(c.controller)) as JsonObject;
      if (route === 'ble') {
        const marks = emptyRouterMarks();
        marks.triggerFileLoading[DEVICE] = '/trigger1.json';
        const values = {
          ...initialDeviceDataValues(null, () => c.timeZone),
          controllerByDevice: { [DEVICE]: controller },
        };
        const entry = { deviceId: DEVICE, lastResponseCommand: 'GET_TRIGGER', lastResponsePayload: text };
        const { changes } = routeReplies([entry], values, marks, c.timeZone);
        return changes.deviceShowCache?.[DEVICE]?.['trigger1.json'] as ShowResponse;
      }
      const files = { 'show.json': '{"shows":[]}', 'trigger1.json': text };
      return readOverWifi(DEVICE, files, 'trigger1.json', controller, c.timeZone);
    }

    it.each(Object.keys(cases).flatMap((name) => (['ble', 'wifi'] as const).map((route) => [name, route] as const)))(
      '%s over %s: kept, no word, no question',
      async (name, route) => {
        const c = cases[name]!;
        const f = deviceOn(DEVICE, route, c.controller, c.timeZone);

        // The editor and the load rule as the interface runs them: every cached copy of the open file is looked at.
        let editor: EditorDocument = empty;
        let seen: OpenFile | null = null;
        const notices: string[] = [];
        const look = (cached: ShowResponse | null) => {
          const next = openFileAfter(seen, { deviceId: DEVICE, fileKey: 'trigger1.json', cached });
          const result = loadOpenFile(seen, next, editor);
          seen = next;
          if (result) {
            editor = { document: result.document, baseline: result.baseline, loaded: result.loaded };
            if (result.notice !== null) notices.push(result.notice);
          }
          return result;
        };
        const questions: string[] = [];
        const transfer = transferOver(
          f,
          {
            deviceId: () => DEVICE,
            document: () => editor.document,
            hasActiveTab: () => true,
            deviceCopyChanged: () => changedOnDevice(editor),
            setDocument: (d) => (editor = { ...editor, document: d }),
            setBaseline: (d) => (editor = { ...editor, baseline: d, loaded: d }),
            heldOnDevice: () => {},
            setSavingShowDeviceId: () => {},
            closeTriggerInitDialog: () => {},
          },
          questions,
        );
        const cachedNow = () => f.data.getState().deviceShowCache[DEVICE]?.['trigger1.json'] ?? null;

        look(await readOver(route, c.device, c));
        f.data.getState().setDeviceShowCache({ [DEVICE]: { 'trigger1.json': seen!.cached! } });
        let held = c.device;
        if (c.first) {
          editor = { ...editor, document: c.first(editor.document!) };
          await transfer.executeSaveTriggerToDevice('trigger1.json');
          expect(f.ble.getState().scanMessage).toMatch(
            /^(SAVE_FILE \(trigger1\.json\) completed on .*\.|Saved trigger1\.json over WiFi\.)$/,
          );
          held = lastWritten(f, 'trigger1.json');
          look(cachedNow());
          expect(hasUnsavedChanges(editor.document, editor.baseline)).toBe(false);
        } else {
          // As the library's open leaves the editor: the copy is the document, the baseline and what edits start from.
          const copy = structuredClone(library);
          editor = { document: copy, baseline: copy, loaded: copy };
        }
        editor = { ...editor, document: c.then(editor.document!) };
        const edited = editor.document;

        // The device's copy read back (a reconnect's reload drops the cache entry first): what it holds, in its own form.
        expect(look(null)).toBeNull();
        expect(look(await readOver(route, held, c))).toBeNull();
        expect(editor.document).toBe(edited);
        expect(notices).toEqual([]);
        expect(changedOnDevice(editor)).toBe(false);
        expect(hasUnsavedChanges(editor.document, editor.baseline)).toBe(true);
        // And Send asks nothing: it goes out.
        const writes = f.host.calls.length;
        await transfer.executeSaveTriggerToDevice('trigger1.json');
        expect(questions).toEqual([]);
        expect(f.host.calls.length).toBeGreaterThan(writes);
      },
    );
  });

  // show.json written by the master switch or the ambient settings, which
  // write the device's cached copy changed, not the editor's document: with
  // show.json open, whether the edits were made before the write or after it,
  // a re-read of the unchanged file brings what was written, and nothing is
  // said or asked; a copy that had changed under the edits is still one, and
  // another open file keeps its baseline. The file carries what a read keeps
  // and the write leaves out or settles: an empty output list (as the demo's
  // has), DMX lanes, no duration, sounds without source or gain.
  describe('with show.json written from the device’s copy and read back', () => {
    afterEach(() => {
      vi.useRealTimers();
    });
    const DEVICE = 'AA:BB:CC:00:00:08';
    const CONTROLLER = { peripherals: { outputs: [{ id: 1, type: 'relay' }] } };
    // The demo's show.json, with DMX lanes on its show and a second show.
    const demo = JSON.parse(new Map(DEMO_FILES).get('show.json')!) as { shows: JsonObject[] };
    const deviceShowJson = JSON.stringify({
      shows: [
        { ...demo.shows[0], dmx: [{ address: 1, name: 'Wash', redSequences: [{ id: 'r', start: 0, duration: 2 }] }] },
        { id: 1, name: 'Second', isEnabled: true, triggerType: 'manual', sounds: {} },
      ],
    });

    /** show.json's text as the route's own reader stores it in the cache. */
    async function readOver(route: 'ble' | 'wifi', text: string): Promise<ShowResponse> {
      if (route === 'ble') {
        const marks = emptyRouterMarks();
        marks.showLoadingFilename[DEVICE] = 'show.json';
        const entry = { deviceId: DEVICE, lastResponseCommand: 'GET_SHOW', lastResponsePayload: text };
        const { changes } = routeReplies(
          [entry],
          initialDeviceDataValues(null, () => 'UTC'),
          marks,
          'UTC',
        );
        return changes.deviceShowCache?.[DEVICE]?.['show.json'] as ShowResponse;
      }
      return readOverWifi(DEVICE, { 'show.json': text }, 'show.json', null, 'UTC');
    }

    const renamed = (name: string) => (d: ShowResponse) => updateSelectedShow(d, '0', (s) => ({ ...s, name }))!;
    type Write = 'the master switch' | 'the ambient file';
    const writes: Write[] = ['the master switch', 'the ambient file'];
    const rows = writes.flatMap((write) =>
      (['ble', 'wifi'] as const).flatMap((route) =>
        (['before', 'after'] as const).map((when) => [write, route, when] as const),
      ),
    );

    /**
     * show.json of the device, as the route reads it, open in the editor, with
     * the load rule over it, Send, and `write` as the interface runs them.
     */
    async function openShowJson(write: Write, route: 'ble' | 'wifi') {
      const f = deviceOn(DEVICE, route, CONTROLLER, 'UTC');

      // The editor with show.json of the device open, and the load rule over it as the interface runs them.
      const store = createShowEditorStore();
      store.getState().setTimelineDeviceId(DEVICE);
      store.getState().setSelectedShowFilename('show.json');
      const open = (): EditorDocument => {
        const s = store.getState();
        return {
          document: s.timelineEditorResponse,
          baseline: s.timelineEditorBaseline,
          loaded: s.timelineEditorLoaded,
        };
      };
      const edit = (change: (d: ShowResponse) => ShowResponse) =>
        store.getState().setTimelineEditorResponse(change(store.getState().timelineEditorResponse!));
      let seen: OpenFile | null = null;
      const notices: string[] = [];
      const look = (cached: ShowResponse | null) => {
        const next = openFileAfter(seen, { deviceId: DEVICE, fileKey: 'show.json', cached });
        const result = loadOpenFile(seen, next, open());
        seen = next;
        if (!result) return null;
        store.getState().setTimelineEditorResponse(result.document);
        store.getState().setTimelineEditorBaseline(result.baseline);
        store.getState().setTimelineEditorLoaded(result.loaded);
        if (result.notice !== null) notices.push(result.notice);
        return result;
      };
      const cachedNow = () => f.data.getState().deviceShowCache[DEVICE]?.['show.json'] ?? null;
      const said = () => f.ble.getState().scanMessage;

      const questions: string[] = [];
      const transfer = transferOver(
        f,
        {
          deviceId: () => DEVICE,
          document: () => store.getState().timelineEditorResponse,
          hasActiveTab: () => false,
          deviceCopyChanged: () => changedOnDevice(open()),
          setDocument: (d) => store.getState().setTimelineEditorResponse(d),
          setBaseline: (d) => {
            store.getState().setTimelineEditorBaseline(d);
            store.getState().setTimelineEditorLoaded(d);
          },
          heldOnDevice: (id, file, d) => heldOnDevice(store, id, file, d),
          setSavingShowDeviceId: () => {},
          closeTriggerInitDialog: () => {},
        },
        questions,
      );
      // The ambient settings as the audio controls hook hands them over: the editor's show, the device's show.json.
      const ambientWrites: string[] = [];
      const ambient = ambientOperations(
        {
          open: () => ({ deviceId: DEVICE, route: route === 'ble' ? 'ble' : 'wifi', controllable: true, busy: false }),
          selectedShow: () => store.getState().timelineEditorResponse!.shows[0]!,
          updateSelectedShow: (change) => edit((d) => updateSelectedShow(d, '0', change)!),
          browser: () => ({ storage: 'SD', path: '/', entries: [], error: null, loading: false, loaded: true }),
          showJson: () => cachedNow(),
          storeShowJson: (id, d) => {
            heldOnDevice(store, id, 'show.json', d);
            f.data.getState().setShowResponsesByDevice((all) => ({ ...all, [id]: d }));
            f.data.getState().setDeviceShowCache((all) => ({ ...all, [id]: { ...(all[id] ?? {}), 'show.json': d } }));
          },
          setSavingShowDeviceId: () => {},
          ambientLevels: () => ({ volume: 60, bass: 2, treble: -1, gain: 1.5 }),
          triggerLevels: () => ({ volume: 50, bass: 0, treble: 0, gain: 1 }),
          command: (name) => ({ ...FALLBACK_SET_VOLUME, name }),
          send: () => {},
          writeFile: async (_file, content) => void ambientWrites.push(content),
          audioControl: async () => null,
          playAudio: async () => null,
          sendDeviceText: async (_id, text) => {
            ambientWrites.push(text.slice('SAVE_FILE:/show.json:'.length));
            return scanSnapshot([], { lastEvent: 'sent' });
          },
          setSnapshot: () => {},
          refreshSnapshot: async () => {},
          say: (text) => f.ble.getState().setScanMessage(text),
          setPreviewDeviceId: () => {},
          previewDeviceId: () => null,
          sleep: async () => {},
          later: () => {},
        },
        () => audioSelection({ ambient: null, trigger: null, audioState: null, storageInfo: null, browser: null }),
      );
      /** The write, and what it says once it is done. */
      async function writeNow() {
        if (write === 'the master switch') {
          await transfer.handleToggleShowEnabled();
          expect(said()).toBe(`Show disabled on ${DEVICE}.`);
        } else {
          await ambient.handleAmbientSelectFile('/audio/rain.mp3');
          expect(said()).toBe(`Ambient audio saved to show.json on ${DEVICE}.`);
        }
      }
      /** The text the write carried to the device, on either route. */
      const written = () => (write === 'the ambient file' ? ambientWrites.at(-1)! : lastWritten(f, 'show.json'));

      const first = await readOver(route, deviceShowJson);
      f.data.getState().setDeviceShowCache({ [DEVICE]: { 'show.json': first } });
      look(first);
      return { f, store, open, edit, look, notices, questions, transfer, cachedNow, writeNow, written };
    }

    it.each(rows)('%s over %s, edited %s the write: kept, no word, no question', async (write, route, when) => {
      const { f, open, edit, look, notices, questions, transfer, cachedNow, writeNow, written } = await openShowJson(
        write,
        route,
      );
      if (when === 'before') edit(renamed('Evening'));
      await writeNow();
      look(cachedNow());
      if (when === 'after') edit(renamed('Evening'));
      const edited = open().document;
      expect(edited?.shows[0]?.name).toBe('Evening');

      // The device's copy read back (a reconnect's reload drops the cache entry first): what was written, in its own form.
      look(null);
      expect(look(await readOver(route, written()))).toBeNull();
      expect(open().document).toBe(edited);
      expect(notices).toEqual([]);
      expect(changedOnDevice(open())).toBe(false);
      expect(hasUnsavedChanges(open().document, open().baseline)).toBe(true);
      // And Send asks nothing: it goes out.
      const calls = f.host.calls.length;
      await transfer.executeSaveTriggerToDevice('trigger1.json');
      expect(questions).toEqual([]);
      expect(f.host.calls.length).toBeGreaterThan(calls);
    });

    it.each(writes)('%s while another file is open: its baseline is left as it is', async (write) => {
      const { open, edit, writeNow, store } = await openShowJson(write, 'ble');
      store.getState().setSelectedShowFilename('trigger1.json');
      edit(renamed('Evening'));
      const before = open();
      await writeNow();
      expect(open().baseline).toBe(before.baseline);
      expect(open().loaded).toBe(before.loaded);
    });

    it.each(writes)('%s over a copy that changed under the edits: said once, and Send still asks', async (write) => {
      const { open, edit, look, notices, questions, transfer, cachedNow, writeNow, written } = await openShowJson(
        write,
        'ble',
      );
      edit(renamed('Evening'));
      const elsewhere = JSON.parse(deviceShowJson) as { shows: Array<Record<string, unknown>> };
      elsewhere.shows[0]!.name = 'Gallery';
      look(null);
      look(await readOver('ble', JSON.stringify(elsewhere)));
      const word = "show.json changed on the device; your edits are kept — ↺ Refresh takes the device's copy.";
      expect(notices).toEqual([word]);

      // Written from that copy, and read back: nothing more is said, and what the edits were made over is still older.
      await writeNow();
      look(cachedNow());
      look(null);
      expect(look(await readOver('ble', written()))).toBeNull();
      expect(open().document?.shows[0]?.name).toBe('Evening');
      expect(notices).toEqual([word]);
      expect(changedOnDevice(open())).toBe(true);
      await transfer.executeSaveTriggerToDevice('trigger1.json');
      expect(questions).toEqual(['trigger1.json changed on the device since it was loaded. Send yours over it?']);
    });
  });

  // The last show response is the device's show.json: only show.json may fall back to it.
  const showJson = doc(show(5, 'Show'));
  const cachedShowJson = doc(show(6, 'Cached show'));
  it.each<[string, string | null, string, Record<string, Record<string, ShowResponse>>, ShowResponse | null]>([
    ['the per-file cache', 'd', '/trigger1.json', { d: { 'trigger1.json': trigger1 } }, trigger1],
    [
      'an uncached trigger file: nothing, never show.json',
      'd',
      'trigger9.json',
      { d: { 'trigger1.json': trigger1 } },
      null,
    ],
    ['an uncached trigger file of a device without a cache', 'd', 'trigger1.json', {}, null],
    ['show.json uncached: the last show response', 'd', 'show.json', { d: { 'trigger1.json': trigger1 } }, showJson],
    ['show.json by another spelling', 'd', ' /show.json', {}, showJson],
    ['show.json cached: the cache', 'd', 'show.json', { d: { 'show.json': cachedShowJson } }, cachedShowJson],
    ['another device', 'x', 'show.json', { d: { 'show.json': cachedShowJson } }, null],
    ['no device', null, 'show.json', { d: { 'show.json': cachedShowJson } }, null],
  ])('reads %s', (_name, deviceId, file, cache, want) => {
    expect(cachedDocumentOf(deviceId, file, cache, { d: showJson })).toBe(want);
  });

  it('opens a file that could not be read as a blank of its own name, none without an output count', () => {
    const blank = unreadFileBlank('/trigger1.json', 2);
    expect(blank?.shows.map((s) => s.name)).toEqual(['trigger1']);
    expect(blank?.shows[0]?.outputs?.map((o) => o.outputId)).toEqual(['output-1', 'output-2']);
    expect(blank?.shows[0]?.outputs?.every((o) => o.activationSequences?.length === 0)).toBe(true);
    expect(unreadFileBlank('trigger-3.json', 0)?.shows[0]?.name).toBe('trigger-3');
    expect(unreadFileBlank('trigger1.json', null)).toBeNull();
  });
});

describe('the unsaved flag', () => {
  // A loaded file of two shows; the baseline is frozen throughout, so an
  // edit that changed a loaded object in place would fail here.
  // The first show has its length set, the second none.
  const cached = doc(
    {
      ...show(1, 'Gate', [
        ['a', 0, 1],
        ['b', 2, 1],
        ['c', 4, 0.5],
      ]),
      duration: '10000',
    },
    show(2, 'Finale', [['d', 1, 2]]),
  );
  const loaded = loadOpenFile(
    null,
    { deviceId: 'd', fileKey: 'trigger1.json', cached, deviceCopy: cached },
    { document: null, baseline: null, loaded: null },
  ) as { document: ShowResponse; baseline: ShowResponse };
  const freeze = (value: unknown): void => {
    if (typeof value !== 'object' || value === null || Object.isFrozen(value)) return;
    Object.freeze(value);
    for (const v of Object.values(value)) freeze(v);
  };
  freeze(loaded.baseline);
  const base = loaded.document;
  const rename = (d: ShowResponse, name: string) => updateSelectedShow(d, '1', (s) => ({ ...s, name })) as ShowResponse;
  const source: ClipSource = { kind: 'output', outputId: 'output-1', sequenceId: 'b' };
  const drag: DragState = {
    pointerId: 1,
    clipId: 'output:output-1:b',
    showId: 1,
    mode: 'move',
    source,
    originClientX: 100,
    trackWidth: 1000,
    timelineDurationSeconds: 10,
    initialStart: 2,
    initialDuration: 1,
  };
  const moved = applyDrag(base, drag, 0.5);
  const finaleDrag: DragState = {
    ...drag,
    clipId: 'output:output-1:d',
    showId: 2,
    source: { ...source, sequenceId: 'd' },
    initialStart: 1,
    initialDuration: 2,
  };
  const withShow = (d: ShowResponse, change: (s: Show) => Show) => updateSelectedShow(d, '1', change) as ShowResponse;
  const withFinale = (change: (s: Show) => Show) => updateSelectedShow(base, '2', change) as ShowResponse;

  it.each<[string, ShowResponse, boolean]>([
    ['nothing done', base, false],
    ['a deep copy of the loaded document', structuredClone(base), false],
    ['a drag move', moved, true],
    ['the same drag moved back by hand', applyDrag(moved, drag, 0), false],
    ['a rename', rename(base, 'Gate 2'), true],
    ['a rename typed back', rename(rename(base, 'Gate 2'), 'Gate'), false],
    ['the shows in another order', { ...base, shows: [...base.shows].reverse() }, true],
    [
      "a lane's events in another order",
      withShow(base, (s) => ({
        ...s,
        outputs: s.outputs.map((o) => ({ ...o, activationSequences: [...o.activationSequences].reverse() })),
      })),
      true,
    ],
    ["a show's fields in another order", withShow(base, ({ name, ...rest }) => ({ name, ...rest }) as Show), true],
    [
      'an event added and deleted again',
      withShow(
        withShow(base, (s) =>
          addSequence(s, { kind: 'output', outputId: 'output-1' }, { id: 'x', start: 6, duration: 1 }),
        ),
        (s) => removeSequence(s, { kind: 'output', outputId: 'output-1', sequenceId: 'x' }),
      ),
      false,
    ],
    // A show without a set length keeps the one its first edit set.
    ['a drag moved back on a show without a length', applyDrag(applyDrag(base, finaleDrag, 0.5), finaleDrag, 0), true],
    // What the text does not hold: a field set to undefined, a number it writes as null (the second show has no length).
    ['a field set to nothing', withShow(base, (s) => ({ ...s, postDelay: undefined })), false],
    ['a missing length that is not a number', withFinale((s) => ({ ...s, duration: NaN as unknown as null })), false],
    ['a length set', withFinale((s) => ({ ...s, duration: '10000' })), true],
  ])('%s', (_name, edited, unsaved) => {
    expect(hasUnsavedChanges(edited, loaded.baseline)).toBe(unsaved);
    // The pill's meaning: the document's JSON text differs from the baseline's.
    expect(JSON.stringify(edited) !== JSON.stringify(loaded.baseline)).toBe(unsaved);
  });

  it('moves with a load and a save, and is off while either side is missing', () => {
    const edited = rename(base, 'Gate 2');
    // A save makes what was written the baseline: the saved document counts as saved, and an edit after it as unsaved.
    const saved = JSON.parse(JSON.stringify(localShowFile(edited))) as ShowResponse;
    expect(hasUnsavedChanges(saved, saved)).toBe(false);
    expect(hasUnsavedChanges(rename(saved, 'Gate 3'), saved)).toBe(true);
    expect(hasUnsavedChanges(rename(rename(saved, 'Gate 3'), 'Gate 2'), saved)).toBe(false);
    // A load of another file replaces both.
    const other = loadOpenFile(
      { deviceId: 'd', fileKey: 'trigger1.json', cached, deviceCopy: cached },
      openFileAfter(null, { deviceId: 'd', fileKey: 'trigger3.json', cached: doc(show(3, 'Other')) }),
      { document: edited, baseline: loaded.baseline, loaded: loaded.baseline },
    ) as EditorDocument;
    expect(hasUnsavedChanges(other.document, other.baseline)).toBe(false);
    expect(hasUnsavedChanges(edited, other.baseline)).toBe(true);
    expect(hasUnsavedChanges(null, loaded.baseline)).toBe(false);
    expect(hasUnsavedChanges(edited, null)).toBe(false);
  });

  it('never reads what an edit left shared with the baseline', () => {
    // A lane list shared by the loaded document and its edits, which throws
    // when read once the show's length is known (as the open works it out).
    let sealed = false;
    const untouchable = new Proxy([{ id: 'r', start: 0, duration: 1 }], {
      get(target, key, receiver) {
        if (sealed) throw new Error(`the shared lane was read (${String(key)})`);
        return Reflect.get(target, key, receiver) as unknown;
      },
    });
    const big = doc({
      ...show(1, 'Gate', [['a', 0, 1]]),
      dmx: [{ address: 1, name: 'Fixture', redSequences: untouchable }] as unknown as Show['dmx'],
    });
    expect(showDurationSeconds(big.shows[0])).toBe(10);
    sealed = true;
    expect(hasUnsavedChanges(rename(big, 'Gate 2'), big)).toBe(true);
    expect(hasUnsavedChanges(rename(rename(big, 'Gate 2'), 'Gate'), big)).toBe(false);
    expect(
      hasUnsavedChanges(applyDrag(big, { ...drag, source: { ...source, sequenceId: 'a' }, initialStart: 0 }, 0.5), big),
    ).toBe(true);
  });
});

describe('selected show', () => {
  const two = doc(show(1), show(7));
  it.each([
    ['kept while it exists', two, '7', '7'],
    ['the first show when it is gone', two, '3', '1'],
    ['the first show from none', two, null, '1'],
    ['none without shows', doc(), '1', null],
    ['none without a document', null, '1', null],
  ])('%s', (_name, d, current, want) => {
    expect(selectedShowIdFor(d, current)).toBe(want);
  });

  it('changes only the selected show and keeps identity on no-ops', () => {
    expect(selectedShowOf(two, '7')?.id).toBe(7);
    expect(selectedShowOf(two, 'x')?.id).toBe(1);
    expect(updateSelectedShow(two, '7', (s) => s)).toBe(two);
    expect(updateSelectedShow(two, null, (s) => ({ ...s, name: 'x' }))).toBe(two);
    const renamed = updateSelectedShow(two, '7', (s) => ({ ...s, name: 'x' }));
    expect(renamed?.shows.map((s) => s.name)).toEqual(['S1', 'x']);
    expect(renamed?.shows[0]).toBe(two.shows[0]);
  });
});

describe('event dialog save', () => {
  // Output 1 as in the demo's trigger1.json: 0.5–1.7, 6–6.6, 13–15.
  const s = show(1, 'T', [
    ['a', 0.5, 1.2],
    ['b', 6, 0.6],
    ['c', 13, 2],
  ]);
  const source: ClipSource = { kind: 'output', outputId: 'output-1', sequenceId: 'a' };
  const editor = (startInput: string, durationInput: string): TimelineClipEditor => ({
    source,
    laneLabel: 'Output 1',
    tone: 'output',
    startInput,
    durationInput,
  });
  const eventA = (sh: Show) => sh.outputs[0]?.activationSequences.find((x) => x.id === 'a');

  it.each([
    ['-1', '1', 'Start time must be 0 or greater.'],
    ['x', '1', 'Start time must be 0 or greater.'],
    ['1', '0.2', 'Duration must be at least 0.25s.'],
    ['1', '', 'Duration must be at least 0.25s.'],
  ])('start %j, duration %j → %s', (start, duration, message) => {
    expect(saveClipEditor(s, editor(start, duration))).toEqual({ kind: 'error', message });
  });

  it('fits start 4 / duration 3 before the clip at 6 s to 4 / 2, adjusted', () => {
    const r = saveClipEditor(s, editor('4', '3'));
    expect(r.kind).toBe('saved');
    if (r.kind !== 'saved') return;
    expect(r.adjusted).toBe(true);
    expect(eventA(r.show)).toMatchObject({ start: 4, duration: 2 });
  });

  it('an empty start counts as 0', () => {
    const r = saveClipEditor(s, editor('', '0.5'));
    expect(r.kind === 'saved' && eventA(r.show)).toMatchObject({ start: 0, duration: 0.5 });
  });

  it('fills the dialog with rounded texts, and a strobe speed', () => {
    const lane = {
      id: 'output-1',
      label: 'Output 1',
      note: '',
      enabled: true,
      tone: 'output' as const,
      target: { kind: 'output' as const, outputId: 'output-1' },
      clipPrefix: 'output:output-1:',
      events: [],
    };
    const clip = { id: 'k', start: 1.23456, duration: 2.5, label: '2.5s', tone: 'output' as const, source };
    expect(clipEditorFor(clip, lane, s)).toEqual({
      source,
      laneLabel: 'Output 1',
      tone: 'output',
      startInput: '1.235',
      durationInput: '2.5',
    });
  });
});
