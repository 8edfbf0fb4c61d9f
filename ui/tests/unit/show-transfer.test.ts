import { afterEach, describe, expect, it, vi } from 'vitest';

import type { BleServiceStatus } from '../../src/bridge/types';
import { operationsFor } from '../../src/routes/operations';
import { routeOf } from '../../src/stores/routes';
import { FALLBACK_RUN_TRIGGER, FALLBACK_STOP_ALL } from '../../src/bridge/builtin-records';
import {
  deviceTriggerFile,
  initialTriggerFile,
  prepareTriggerForDevice,
  type Show,
  type ShowResponse,
} from '../../src/show/model';
import { cacheMd5For, createShowTransfer, type EditorPort } from '../../src/routes/show-transfer';
import { changedOnDevice } from '../../src/show/timeline-view';
import { bridgeWith } from './fake-host';
import { routesFixture, type RoutesFixture } from './routes-fixture';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const DEVICE = 'AA:BB:CC:00:00:01';

const snapshot = (): BleServiceStatus => ({
  isScanning: false,
  transportReady: true,
  scanRequestCount: 0,
  pendingSessionCount: 0,
  lastEvent: 'sent',
  discoveredDevices: [],
  deviceIdMigrations: {},
});

const show = (extra: Partial<Show> = {}): Show => ({
  id: 1,
  name: 'Trigger1',
  duration: '4000',
  isEnabled: true,
  triggerType: 'manual',
  scheduleTime: null,
  outputs: [
    {
      outputId: 'output-1',
      name: 'Fog',
      enabled: true,
      programStart: null,
      programEnd: null,
      activationSequences: [{ id: 's1', start: 0.5, duration: 1 }],
    },
  ],
  sounds: { trigger: { sequences: [], activationSequences: [], source: 'internal' } },
  ...extra,
});

/** The transfer over a fixture's host and stores, with an editor held in memory. */
function rig(f: RoutesFixture, doc: ShowResponse | null = { shows: [show()] }, answers: boolean[] = []) {
  const editor = {
    deviceId: DEVICE as string | null,
    document: doc,
    baseline: doc,
    // The copy the document's edits were made over (the baseline, unless the device's copy changed under them).
    loaded: doc,
    saving: [] as Array<string | null>,
    initClosed: 0,
  };
  const port: EditorPort = {
    deviceId: () => editor.deviceId,
    document: () => editor.document,
    hasActiveTab: () => true,
    deviceCopyChanged: () => changedOnDevice(editor),
    setDocument: (d) => (editor.document = d),
    setBaseline: (d) => {
      editor.baseline = d;
      editor.loaded = d;
    },
    heldOnDevice: () => {},
    setSavingShowDeviceId: (id) => editor.saving.push(id),
    closeTriggerInitDialog: () => (editor.initClosed += 1),
  };
  let ids = 0;
  const questions: string[] = [];
  const transfer = createShowTransfer({
    editor: port,
    ble: f.ble,
    data: f.data,
    route: (id) => routeOf(f.routeStore.getState().routeByDevice, id),
    ops: (id) => operationsFor(f.routes.operations, id),
    bridge: bridgeWith(f.host),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    newId: () => `new-${++ids}`,
    log: { log: () => {}, warn: () => {}, error: () => {} },
    confirm: (question) => {
      questions.push(question);
      return answers.shift() ?? false;
    },
  });
  // Unsaved as the status pill means it: the document's JSON text differs from the baseline's.
  const unsaved = () => JSON.stringify(editor.document) !== JSON.stringify(editor.baseline);
  return { editor, transfer, unsaved, questions, message: () => f.ble.getState().scanMessage };
}

function onWifi(f: RoutesFixture) {
  f.seedLanDevice(DEVICE);
  f.routeStore.getState().setRoute(DEVICE, 'wifi');
}

describe('saving a trigger file', () => {
  it('sends the device form over Bluetooth as one SAVE_FILE text, then moves the baseline', async () => {
    const f = routesFixture({ send_ble_command: () => snapshot(), get_ble_scan_snapshot: () => snapshot() });
    const r = rig(f);
    r.editor.document = { shows: [show({ name: 'Edited' })] };
    expect(r.unsaved()).toBe(true);
    await r.transfer.executeSaveTriggerToDevice('trigger1.json');

    const [sent] = f.calls('send_ble_command');
    const expected = JSON.stringify(
      deviceTriggerFile(
        prepareTriggerForDevice(r.editor.document as ShowResponse, () => 'x'),
        'UTC',
        () => 'x',
      ),
    );
    expect(sent?.[1]).toEqual({ deviceId: DEVICE, commandText: `SAVE_FILE:/trigger1.json:${expected}` });
    // The text itself, as the device stores it.
    expect(expected).toBe(
      '{"enabled":true,"retrigger_mode":"none","cooldown_ms":0,"triggers":[{"id":1,"name":"Edited","isEnabled":true,' +
        '"triggerType":"manual","duration":"4000","showDuration":"4000","preDelay":"0","postDelay":"0","interruptible":false,' +
        '"interruptInputs":[],"postDelayEnabled":false,"outputs":[{"outputId":"output-1","name":"Fog","enabled":true,' +
        '"programStart":null,"programEnd":null,"activationSequences":[{"id":"s1","start":0.5,"duration":1}]}],' +
        '"sounds":{"trigger":{"sequences":[],"activationSequences":[],"source":"internal"}}}]}',
    );
    expect(r.unsaved()).toBe(false);
    expect(f.data.getState().deviceShowCache[DEVICE]?.['trigger1.json']?.shows[0]?.name).toBe('Edited');
    expect(r.message()).toBe(`SAVE_FILE (trigger1.json) completed on ${DEVICE}.`);
    expect(r.editor.saving).toEqual([DEVICE, null]);
    expect(f.ble.getState().bleExclusiveDeviceId).toBeNull();
    await vi.advanceTimersByTimeAsync(800);
    expect(f.names().filter((n) => n === 'get_ble_scan_snapshot')).toHaveLength(1);
  });

  it('keeps the unsaved edits and lets go of the link when the Bluetooth save fails', async () => {
    const f = routesFixture({
      send_ble_command: () => {
        throw 'not connected';
      },
      get_ble_scan_snapshot: () => snapshot(),
    });
    const r = rig(f);
    r.editor.document = { shows: [show({ name: 'Edited' })] };
    const exclusive: Array<string | null> = [];
    f.ble.subscribe((s) => exclusive.push(s.bleExclusiveDeviceId));
    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    expect(r.unsaved()).toBe(true);
    expect(r.message()).toBe('SAVE_FILE failed: not connected');
    expect(exclusive).toContain(DEVICE);
    expect(f.ble.getState().bleExclusiveDeviceId).toBeNull();
    expect(f.data.getState().deviceShowCache[DEVICE]).toBeUndefined();
  });

  it('writes over WiFi in one write_file up to 900 bytes and staged above', async () => {
    const f = routesFixture({
      lan_send_command: () => ({ id: 'x', status: 'ok', detail: null, data: { md5: 'm' } }),
      lan_write_file_staged: () => ({ md5: 'm' }),
    });
    onWifi(f);
    const r = rig(f);
    const lengthWithName = (name: string) =>
      JSON.stringify(deviceTriggerFile({ shows: [show({ name })] }, 'UTC', () => 'x')).length;
    const base = lengthWithName('');
    for (const [bytes, command] of [
      [900, 'lan_send_command'],
      [901, 'lan_write_file_staged'],
    ] as const) {
      r.editor.document = { shows: [show({ name: 'n'.repeat(bytes - base) })] };
      f.host.calls.length = 0;
      await r.transfer.executeSaveTriggerToDevice('trigger1.json');
      expect(r.message()).toBe('Saved trigger1.json over WiFi.');
      expect(f.names()).toEqual([command]);
      const content =
        command === 'lan_send_command'
          ? (f.host.calls[0]?.[1].args as { content: string }).content
          : f.host.calls[0]?.[1].content;
      expect((content as string).length).toBe(bytes);
    }
  });

  it('asks before replacing a file that was never read from the device, and sends only on yes', async () => {
    const f = routesFixture({ lan_send_command: () => ({ id: 'x', status: 'ok', detail: null, data: { md5: 'm' } }) });
    onWifi(f);
    f.data
      .getState()
      .setUnreadFilesByDevice({ [DEVICE]: { 'trigger1.json': 'AES-GCM auth failed', 'trigger2.json': 'timeout' } });
    const r = rig(f, { shows: [show()] }, [false, true]);
    const question =
      'trigger1.json could not be read from the device (AES-GCM auth failed), so what it holds now is unknown. ' +
      'Send this document and replace it?';

    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    expect(r.questions).toEqual([question]);
    expect(f.names()).toEqual([]);
    expect(r.message()).toBe('Not sent: trigger1.json was never read from the device.');
    expect(r.editor.saving).toEqual([]);

    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    expect(r.questions).toEqual([question, question]);
    expect(f.names()).toEqual(['lan_send_command']);
    expect(r.message()).toBe('Saved trigger1.json over WiFi.');
    // Sent once, the file is the user's document: no more questions for it.
    expect(f.data.getState().unreadFilesByDevice[DEVICE]).toEqual({ 'trigger2.json': 'timeout' });
    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    expect(r.questions).toHaveLength(2);
  });

  it('asks before sending over a copy that changed on the device since it was loaded, and sends only on OK', async () => {
    const f = routesFixture({ send_ble_command: () => snapshot(), get_ble_scan_snapshot: () => snapshot() });
    const r = rig(f, { shows: [show()] }, [false, true]);
    // Edits kept over the device's copy, which a re-read found changed: the baseline is the new copy.
    const theirs: ShowResponse = { shows: [show({ name: 'Back door' })] };
    r.editor.document = { shows: [show({ name: 'Door at night' })] };
    r.editor.baseline = theirs;
    const notice = "trigger1.json changed on the device; your edits are kept — ↺ Refresh takes the device's copy.";
    f.ble.getState().setScanMessage(notice);
    const question = 'trigger1.json changed on the device since it was loaded. Send yours over it?';

    // Cancel: nothing goes out; the edits, the baseline and the status line's word stay.
    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    expect(r.questions).toEqual([question]);
    expect(f.names()).toEqual([]);
    expect(r.editor.saving).toEqual([]);
    expect(r.editor.baseline).toBe(theirs);
    expect(r.unsaved()).toBe(true);
    expect(r.message()).toBe(notice);

    // OK: the user's document goes out, and what was sent is the baseline.
    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    expect(r.questions).toEqual([question, question]);
    const [sent] = f.calls('send_ble_command');
    const text = (sent?.[1].commandText as string).slice('SAVE_FILE:/trigger1.json:'.length);
    expect((JSON.parse(text) as { triggers: Show[] }).triggers[0]?.name).toBe('Door at night');
    expect(r.unsaved()).toBe(false);
    expect(r.editor.baseline?.shows[0]?.name).toBe('Door at night');
    expect(r.message()).toBe(`SAVE_FILE (trigger1.json) completed on ${DEVICE}.`);
    // The device holds the user's copy now: the next Send asks nothing.
    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    expect(r.questions).toHaveLength(2);
    expect(f.calls('send_ble_command')).toHaveLength(2);
  });

  it('keeps edits made while the file goes out, over the copy sent', async () => {
    let answer: (s: BleServiceStatus) => void = () => {};
    const f = routesFixture({
      send_ble_command: () => new Promise<BleServiceStatus>((resolve) => (answer = resolve)),
      get_ble_scan_snapshot: () => snapshot(),
    });
    const r = rig(f);
    r.editor.document = { shows: [show({ name: 'Sent' })] };
    const sending = r.transfer.executeSaveTriggerToDevice('trigger1.json');
    await vi.waitFor(() => expect(f.calls('send_ble_command')).toHaveLength(1));
    const typed = { shows: [show({ name: 'Typed meanwhile' })] };
    r.editor.document = typed;
    answer(snapshot());
    await sending;
    expect(r.message()).toBe(`SAVE_FILE (trigger1.json) completed on ${DEVICE}.`);
    expect(r.editor.document).toBe(typed);
    expect(r.editor.baseline?.shows[0]?.name).toBe('Sent');
    expect(r.unsaved()).toBe(true);
  });

  it.each([
    ['the file own MD5', { trigger1: 'aaa', trigger: 'bbb' }, 'aaa'],
    ['else the one for trigger', { trigger2: 'ccc', trigger: 'bbb' }, 'bbb'],
    ['else none', { trigger2: 'ccc' }, null],
  ])('rewrites the cache entry with %s', async (_name, md5s, want) => {
    const f = routesFixture({ send_ble_command: () => snapshot(), save_ble_cache_entry: () => null });
    f.data.getState().setDeviceMd5sByDevice({ [DEVICE]: md5s });
    expect(cacheMd5For(md5s, 'trigger1.json')).toBe(want);
    const r = rig(f);
    await r.transfer.executeSaveTriggerToDevice('trigger1.json');
    const entries = f.calls('save_ble_cache_entry');
    if (want === null) {
      expect(entries).toEqual([]);
      return;
    }
    const sentText = (f.calls('send_ble_command')[0]?.[1].commandText as string).slice(
      'SAVE_FILE:/trigger1.json:'.length,
    );
    expect(entries).toEqual([
      ['save_ble_cache_entry', { deviceId: DEVICE, key: 'trigger1.json', md5: want, content: sentText }],
    ]);
  });
});

describe('the master switch, initialise, commands', () => {
  it('turns every show off when the first has no isEnabled, writing show.json without outputs', async () => {
    const f = routesFixture({ send_ble_command: () => snapshot() });
    const first = show({ id: 0, name: 'Ambient' }) as Partial<Show>;
    delete first.isEnabled;
    f.data
      .getState()
      .setDeviceShowCache({ [DEVICE]: { 'show.json': { shows: [first as Show, show({ id: 2, isEnabled: true })] } } });
    const r = rig(f);
    await r.transfer.handleToggleShowEnabled();
    const text = f.calls('send_ble_command')[0]?.[1].commandText as string;
    expect(text.startsWith('SAVE_FILE:/show.json:')).toBe(true);
    const written = JSON.parse(text.slice('SAVE_FILE:/show.json:'.length)) as ShowResponse;
    expect(written.shows.map((s) => s.isEnabled)).toEqual([false, false]);
    expect(written.shows.every((s) => !('outputs' in s) && !('dmx' in s))).toBe(true);
    expect(r.message()).toBe(`Show disabled on ${DEVICE}.`);
    expect(f.data.getState().showResponsesByDevice[DEVICE]?.shows[0]?.isEnabled).toBe(false);
  });

  it('refuses the switch without show.json', async () => {
    const f = routesFixture();
    const r = rig(f);
    await r.transfer.handleToggleShowEnabled();
    expect(r.message()).toBe('Cannot toggle show: show.json not loaded from device.');
    expect(f.names()).toEqual([]);
  });

  it('initialises trigger2.json over WiFi from the controller and drops it from the cache', async () => {
    const f = routesFixture({ lan_send_command: () => ({ id: 'x', status: 'ok', detail: null, data: { md5: 'm' } }) });
    onWifi(f);
    const controller = { peripherals: { outputs: [{ id: '1' }, { id: '2' }] } };
    f.data.getState().setControllerByDevice({ [DEVICE]: controller });
    f.data
      .getState()
      .setDeviceShowCache({ [DEVICE]: { 'trigger2.json': { shows: [] }, 'trigger1.json': { shows: [] } } });
    const r = rig(f);
    await r.transfer.handleInitTriggerFromController(DEVICE, 'trigger2.json');
    expect(r.editor.initClosed).toBe(1);
    const [call] = f.calls('lan_send_command');
    expect(call?.[1].command).toBe('write_file');
    expect(call?.[1].args).toMatchObject({
      file: 'trigger2.json',
      content: JSON.stringify(initialTriggerFile('trigger2.json', controller)),
    });
    expect(Object.keys(f.data.getState().deviceShowCache[DEVICE] ?? {})).toEqual(['trigger1.json']);
    expect(r.message()).toBe('trigger2.json initialized successfully.');
  });

  it('sends RUN_TRIGGER and STOP_ALL and re-reads the snapshot at 400, 900 and 1,800 ms', async () => {
    const f = routesFixture({ send_ble_command: () => snapshot(), get_ble_scan_snapshot: () => snapshot() });
    const r = rig(f);
    const busy: Array<string | null> = [];
    f.ble.subscribe((s) => busy.push(s.sendingCommandDeviceId));
    await r.transfer.handleSendCommand(DEVICE, FALLBACK_RUN_TRIGGER, '2');
    expect(f.calls('send_ble_command')[0]?.[1].commandText).toBe('RUN_TRIGGER:2');
    expect(r.message()).toBe(`Started show playback on ${DEVICE}.`);
    expect(busy).toContain(DEVICE);
    expect(f.ble.getState().sendingCommandDeviceId).toBeNull();
    const refreshes = () => f.names().filter((n) => n === 'get_ble_scan_snapshot').length;
    const at: number[] = [];
    for (let t = 0; t < 2000; t += 50) {
      const before = refreshes();
      await vi.advanceTimersByTimeAsync(50);
      if (refreshes() > before) at.push(t + 50);
    }
    expect(at).toEqual([400, 900, 1800]);

    await r.transfer.handleSendCommand(DEVICE, FALLBACK_STOP_ALL, '');
    expect(f.calls('send_ble_command')[1]?.[1].commandText).toBe('STOP_ALL');
    expect(r.message()).toBe(`Stopped playback and outputs on ${DEVICE}.`);
  });

  it.each([
    { route: 'ble', trigger: 2, ble: ['RUN_TRIGGER:2', 'STOP_ALL'], lan: [] },
    {
      route: 'wifi',
      trigger: 2,
      ble: [],
      lan: [
        ['run_trigger', { trigger: 2 }],
        ['stop_show', {}],
      ],
    },
    {
      route: 'wifi',
      trigger: null,
      ble: [],
      lan: [
        ['run_show', {}],
        ['stop_show', {}],
      ],
    },
  ])('plays trigger $trigger and stops over $route', async ({ route, trigger, ble, lan }) => {
    const f = routesFixture({
      send_ble_command: () => snapshot(),
      get_ble_scan_snapshot: () => snapshot(),
      lan_send_command: () => ({ id: '1', status: 'ok', detail: null, data: {} }),
    });
    if (route === 'wifi') onWifi(f);
    const r = rig(f);
    await r.transfer.playShow(DEVICE, FALLBACK_RUN_TRIGGER, trigger);
    await r.transfer.stopShow(DEVICE, FALLBACK_STOP_ALL);
    expect(f.calls('send_ble_command').map(([, a]) => a.commandText)).toEqual(ble);
    expect(f.calls('lan_send_command').map(([, a]) => [a.command, a.args])).toEqual(lan);
  });

  it('raises a failed run or stop off Bluetooth, and shows one over Bluetooth on the status line', async () => {
    const refuse = () => {
      throw 'link lost';
    };
    const f = routesFixture({
      send_ble_command: refuse,
      get_ble_scan_snapshot: () => snapshot(),
      lan_send_command: refuse,
    });
    const r = rig(f);
    await expect(r.transfer.playShow(DEVICE, FALLBACK_RUN_TRIGGER, null)).resolves.toBeUndefined();
    expect(r.message()).toBe('RUN_TRIGGER failed: link lost');
    onWifi(f);
    await expect(r.transfer.playShow(DEVICE, FALLBACK_RUN_TRIGGER, 1)).rejects.toThrow('link lost');
    await expect(r.transfer.stopShow(DEVICE, FALLBACK_STOP_ALL)).rejects.toThrow('link lost');
  });

  it('keeps a policy change local, with the defaults filled in', () => {
    const f = routesFixture();
    const r = rig(f);
    r.transfer.handleTriggerOptionChange({ cooldown_ms: 500 });
    expect(r.editor.document?.policy).toEqual({ enabled: true, retrigger_mode: 'none', cooldown_ms: 500 });
    expect(f.names()).toEqual([]);
  });
});
