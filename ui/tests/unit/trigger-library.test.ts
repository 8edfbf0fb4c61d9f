import { afterEach, describe, expect, it, vi } from 'vitest';

import type { BleDeviceSnapshot, BleServiceStatus } from '../../src/bridge/types';
import { operationsFor } from '../../src/routes/operations';
import { routeOf } from '../../src/stores/routes';
import { memoryStorage } from '../../src/storage/local';
import { createBleStore } from '../../src/stores/ble-store';
import {
  createShowFileActions,
  createTriggerLibrary,
  libraryBaseName,
  libraryListing,
  librarySaveRefusal,
  perDeviceQueue,
  pollListing,
  pollRead,
  promptLine,
  showFileName,
  uploadBaseName,
  uploadRefusal,
  type LibraryState,
  type PollDeps,
} from '../../src/routes/trigger-library';
import { bridgeWith } from './fake-host';
import { never, routesFixture, type RoutesFixture } from './routes-fixture';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const DEVICE = 'AA:BB:CC:00:00:01';

describe('library names', () => {
  // Each row: typed, the save's refusal, the prompt's line (null: none) and its button.
  const rows: Array<[string, string | null, string | null, 'Save' | 'Replace' | 'disabled']> = [
    ['a'.repeat(17), null, null, 'Save'],
    [
      'a'.repeat(18),
      `"${'a'.repeat(18)}.json" is 23 characters; the device allows 22. Use a shorter name.`,
      '23 characters; the device allows 22.',
      'disabled',
    ],
    [
      'a/b',
      "Library names cannot contain '/' — the folder is one level deep.",
      "Names cannot contain '/'.",
      'disabled',
    ],
    ['   ', 'Enter a name for the library file.', 'Enter a name.', 'disabled'],
    [
      'a:b',
      "Library names cannot contain ':' — the device splits commands at colons.",
      "Names cannot contain ':'.",
      'disabled',
    ],
    ['show1', null, 'A trigger with this name is already on the device — saving will replace it.', 'Replace'],
    ['  show1.json ', null, 'A trigger with this name is already on the device — saving will replace it.', 'Replace'],
  ];
  it.each(rows)('%j', (typed, refusal, line, button) => {
    expect(librarySaveRefusal(libraryBaseName(typed))).toBe(refusal);
    const p = promptLine(typed, false, ['show1.json', 'other.json']);
    expect(p.text).toBe(line);
    expect(p.invalid ? 'disabled' : p.exists ? 'Replace' : 'Save').toBe(button);
  });

  it('says it is checking while the list loads, but a bad name first', () => {
    expect(promptLine('fine', true, null).text).toBe('Checking existing files…');
    expect(promptLine('a/b', true, null).text).toBe("Names cannot contain '/'.");
  });

  it.each([
    ['trigger2.json', 'trigger2.qrv'],
    ['.json', 'show.qrv'],
    ['  My Show.QRV ', 'My Show.qrv'],
    ['x.qorvishow', 'x.qrv'],
    ['', 'show.qrv'],
  ])('local file name of %j is %j', (name, want) => {
    expect(showFileName(name)).toBe(want);
  });

  it.each([
    ['My Show.qrv', 'My Show', null],
    ['C:\\shows\\a.json', 'a', null],
    ['/home/u/b.QORVISHOW', 'b', null],
    [
      'a'.repeat(18) + '.qrv',
      'a'.repeat(18),
      `"${'a'.repeat(18)}" is too long for the device library (max 22 characters including ".json"). Rename the file and try again.`,
    ],
    ['x:y.qrv', 'x:y', "Library names cannot contain ':' — the device splits commands at colons."],
  ])('an upload of %j goes to %j', (file, name, refusal) => {
    expect(uploadBaseName(file)).toBe(name);
    expect(uploadRefusal(name)).toBe(refusal);
  });

  it('lists the json files that are not folders, by their last segment, in locale order', () => {
    const listing = JSON.stringify({
      files: [
        { name: 'trigger', type: 'file', size: 1 },
        { name: '/trigger/b.json', type: 'file', size: 1 },
        { name: 'A.JSON', type: 'file', size: 1 },
        { name: 'x.json', type: 'directory', size: null },
      ],
    });
    expect(libraryListing(listing)).toEqual(['A.JSON', 'b.json']);
    expect(libraryListing('not json')).toBeNull();
  });
});

// ---- Bluetooth polls ----

const entry = (e: Partial<BleDeviceSnapshot>): BleDeviceSnapshot => deviceEntry(DEVICE, { ...READY, ...e });
const snap = (e: Partial<BleDeviceSnapshot> | null): BleServiceStatus => scanSnapshot(e ? [entry(e)] : []);

/** Polls answered from a script of snapshots (the last repeats), counting the polls and the time slept. */
function script(...snaps: BleServiceStatus[]): PollDeps & { polls: () => number; slept: () => number } {
  let i = 0;
  let slept = 0;
  return {
    snapshot: async () => snaps[Math.min(i++, snaps.length - 1)] as BleServiceStatus,
    sleep: async (ms) => void (slept += ms),
    polls: () => i,
    slept: () => slept,
  };
}

const LISTING = JSON.stringify({ files: [{ name: 'a.json', type: 'file', size: 3 }] });
const OLD = 'old payload';

describe('waiting for a listing over Bluetooth', () => {
  it.each<[string, BleServiceStatus[], string[] | null, number]>([
    ['a new listing', [snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: LISTING })], ['a.json'], 1],
    ['the device gone', [snap(null)], null, 1],
    ['four misses stop', [snap({ lastResponseCommand: 'GET_SYSTEM', lastResponsePayload: '{}' })], null, 4],
    ['a stale payload is a miss', [snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: OLD })], null, 4],
    [
      'a pending command resets the misses',
      [
        snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: OLD }),
        snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: OLD }),
        snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: OLD }),
        snap({ pendingCommand: 'LIST_FILES' }),
        snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: OLD }),
        snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: OLD }),
        snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: LISTING }),
      ],
      ['a.json'],
      7,
    ],
    [
      'a new reply that is no listing',
      [snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: 'oops' })],
      null,
      1,
    ],
    ['at most 20 polls while pending', [snap({ pendingCommand: 'LIST_FILES' })], null, 20],
  ])('%s', async (_name, snaps, want, polls) => {
    const deps = script(...snaps);
    expect(await pollListing(DEVICE, OLD, deps)).toEqual(want);
    expect(deps.polls()).toBe(polls);
    expect(deps.slept()).toBe(polls * 250);
  });
});

describe('a reply the send already answered', () => {
  const listing = snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: LISTING });
  const content = '{"content":"{\\"shows\\":[]}"}';
  const read = snap({ lastResponseCommand: 'READ_FILE', lastResponsePayload: content });

  it('is taken without a poll, even when it repeats the remembered one', async () => {
    const deps = script(snap({ lastResponseCommand: 'GET_SYSTEM', lastResponsePayload: '{}' }));
    expect(await pollListing(DEVICE, LISTING, deps, listing)).toEqual(['a.json']);
    expect(await pollRead(DEVICE, content, deps, read)).toBe('{"shows":[]}');
    expect(deps.polls()).toBe(0);
  });

  it('is waited for while the answered snapshot still has the command pending', async () => {
    const deps = script(listing);
    expect(await pollListing(DEVICE, OLD, deps, snap({ pendingCommand: 'LIST_FILES' }))).toEqual(['a.json']);
    expect(deps.polls()).toBe(1);
  });
});

describe('reading a file over Bluetooth', () => {
  it.each<[string, BleServiceStatus[], string | Error, number]>([
    [
      'its content',
      [
        snap({ pendingCommand: 'READ_FILE' }),
        snap({ lastResponseCommand: 'READ_FILE', lastResponsePayload: '{"content":"{\\"shows\\":[]}"}' }),
      ],
      '{"shows":[]}',
      2,
    ],
    [
      'no reply in 24 polls',
      [snap({ lastResponseCommand: 'READ_FILE', lastResponsePayload: OLD })],
      new Error('The device did not return the file in time.'),
      24,
    ],
    [
      'no content',
      [snap({ lastResponseCommand: 'READ_FILE', lastResponsePayload: '{"size":3}' })],
      new Error('The device returned no file content.'),
      1,
    ],
  ])('%s', async (_name, snaps, want, polls) => {
    const deps = script(...snaps);
    const result = pollRead(DEVICE, OLD, deps);
    if (want instanceof Error) await expect(result).rejects.toThrow(want.message);
    else expect(await result).toBe(want);
    expect(deps.polls()).toBe(polls);
  });

  it('runs two reads of one device one after the other, and other devices beside them', async () => {
    vi.useFakeTimers();
    const queue = perDeviceQueue();
    const events: string[] = [];
    const read = (device: string, name: string, ms: number, fail = false) =>
      queue(device, async () => {
        events.push(`start ${name}`);
        await new Promise((r) => setTimeout(r, ms));
        events.push(`end ${name}`);
        if (fail) throw new Error(name);
        return name;
      });
    const a = read(DEVICE, 'a', 300, true);
    const b = read(DEVICE, 'b', 100);
    const c = read('other', 'c', 50);
    await vi.advanceTimersByTimeAsync(1000);
    await expect(a).rejects.toThrow('a');
    expect(await b).toBe('b');
    expect(await c).toBe('c');
    expect(events).toEqual(['start a', 'start c', 'end c', 'end a', 'start b', 'end b']);
  });
});

describe('local show files', () => {
  function files(
    picked: { name: string; json: string } | null,
    saved: string | null = '/home/u/x.qrv',
    replace = true,
  ) {
    const ble = createBleStore(memoryStorage());
    const loaded: unknown[] = [];
    const saves: Array<[string, string]> = [];
    let picks = 0;
    const doc = {
      shows: [
        {
          id: 1,
          name: 'T',
          duration: null,
          isEnabled: true,
          triggerType: 'manual',
          scheduleTime: null,
          outputs: [],
          sounds: {},
        },
      ],
    };
    const actions = createShowFileActions({
      editor: {
        deviceId: () => DEVICE,
        document: () => doc as never,
        selectedShowFilename: () => 'trigger2.json',
        load: (d) => void loaded.push(d),
        mayReplace: () => replace,
        setSavingShowDeviceId: () => {},
      },
      ble,
      bridge: {
        openShowFileFromDisk: async () => {
          picks += 1;
          return picked;
        },
        saveShowContainerToDisk: async (name, contents) => {
          saves.push([name, contents]);
          return saved;
        },
      },
      openSavePrompt: () => {},
    });
    return { actions, loaded, saves, picks: () => picks, message: () => ble.getState().scanMessage };
  }

  it.each([
    ['any text', { name: 'a.qrv', json: 'not json' }, 'Failed to parse a.qrv as a show file.'],
    ['no shows', { name: 'a.qrv', json: '{"shows":[]}' }, "Invalid show file: missing or empty 'shows' array."],
    ['a show file', { name: 'a.qrv', json: '{"shows":[{"id":3}]}' }, 'Loaded show from local file: a.qrv'],
  ])('opening %s', async (_name, picked, text) => {
    const f = files(picked);
    await f.actions.handleOpenLocalFile();
    expect(f.message()).toBe(text);
    expect(f.loaded).toHaveLength(text.startsWith('Loaded') ? 1 : 0);
  });

  it('opens silently when cancelled, and saves under the open file name', async () => {
    const f = files(null, null);
    await f.actions.handleOpenLocalFile();
    expect(f.message()).toBe('BLE idle.');
    await f.actions.handleSaveToLocalFile();
    expect(f.saves[0]?.[0]).toBe('trigger2.qrv');
    expect(f.message()).toBe('Save cancelled.');
  });

  it('opens nothing, not even the file dialog, when the open document may not be replaced', async () => {
    const f = files({ name: 'a.qrv', json: '{"shows":[{"id":3}]}' }, null, false);
    await f.actions.handleOpenLocalFile();
    expect([f.picks(), f.loaded.length, f.message()]).toEqual([0, 0, 'BLE idle.']);
  });
});

describe('library actions over the device routes', () => {
  const DOC = {
    shows: [
      {
        id: 1,
        name: 'T',
        duration: null,
        isEnabled: true,
        triggerType: 'manual',
        scheduleTime: null,
        outputs: [],
        sounds: {},
      },
    ],
  };

  function library(f: RoutesFixture, replace = true) {
    const lines: string[] = [];
    const states: Array<Partial<LibraryState>> = [];
    const loaded: unknown[] = [];
    // What the editor has open; a test changes it as the user would.
    const open = { deviceId: DEVICE, file: 'trigger1.json', doc: DOC as unknown };
    const lib = createTriggerLibrary({
      editor: {
        deviceId: () => open.deviceId,
        selectedShowFilename: () => open.file,
        document: () => open.doc as never,
        load: (d) => {
          open.doc = d;
          loaded.push(d);
        },
        mayReplace: () => replace,
        setSavingShowDeviceId: () => {},
      },
      ble: f.ble,
      route: (id) => routeOf(f.routeStore.getState().routeByDevice, id),
      ops: (id) => operationsFor(f.routes.operations, id),
      bridge: bridgeWith(f.host),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      newId: () => 'id',
      update: (change) => void states.push(change),
      queue: perDeviceQueue(),
      log: { log: (line: string) => void lines.push(line), warn: () => {} },
    });
    return { lib, lines, states, loaded, open, message: () => f.ble.getState().scanMessage };
  }

  it.each([
    [
      'may be replaced: read and loaded',
      true,
      1,
      'Opened door from the device library — a copy, not the running trigger.',
    ],
    ['may not be replaced: nothing read, nothing said', false, 0, 'BLE idle.'],
  ])('opening a library file when the open document %s', async (_name, replace, reads, text) => {
    const f = routesFixture({
      lan_send_command: () => ({ id: 'x', status: 'ok', detail: null, data: JSON.stringify(DOC) }),
    });
    f.seedLanDevice(DEVICE);
    f.routeStore.getState().setRoute(DEVICE, 'wifi');
    const l = library(f, replace);
    await l.lib.openLibraryFile('door.json');
    expect(f.calls('lan_send_command')).toHaveLength(reads);
    expect(l.loaded).toHaveLength(reads);
    expect(l.message()).toBe(text);
  });

  describe('a copy read over Bluetooth while the user goes on', () => {
    const COPY = { shows: [{ ...DOC.shows[0], id: 7, name: 'Library copy' }] };
    const EDITED = { shows: [{ ...DOC.shows[0], name: 'Edited meanwhile' }] };
    const READ = 'READ_FILE:{"path":"/trigger/door.json"}';

    // The device answers the read 3 s after it was sent, as a slow link does.
    function lateRead() {
      let answerAt = Infinity;
      const f = routesFixture({
        send_ble_command: (args) => {
          if (args.commandText === READ) answerAt = Date.now() + 3000;
          return snap({ pendingCommand: 'READ_FILE' });
        },
        get_ble_scan_snapshot: () =>
          Date.now() < answerAt
            ? snap({ pendingCommand: 'READ_FILE' })
            : snap({
                lastResponseCommand: 'READ_FILE',
                lastResponsePayload: JSON.stringify({ content: JSON.stringify(COPY) }),
              }),
      });
      return library(f);
    }

    it.each<[string, (open: { deviceId: string; file: string; doc: unknown }) => void, unknown, string]>([
      [
        'nothing changes: the copy is loaded',
        () => {},
        COPY,
        'Opened door from the device library — a copy, not the running trigger.',
      ],
      [
        'an edit: the edit stays',
        (open) => (open.doc = EDITED),
        EDITED,
        'Did not open door: the open trigger was edited while it was read.',
      ],
      [
        'another trigger tab: neither file takes the copy',
        (open) => (open.file = 'trigger2.json'),
        DOC,
        'Did not open door: another device or trigger file was opened while it was read.',
      ],
      [
        'an edit, then another device',
        (open) => {
          open.doc = EDITED;
          open.deviceId = 'AA:BB:CC:00:00:02';
        },
        EDITED,
        'Did not open door: another device or trigger file was opened while it was read.',
      ],
    ])('%s', async (_name, meanwhile, want, text) => {
      const l = lateRead();
      const done = l.lib.openLibraryFile('door.json');
      await vi.advanceTimersByTimeAsync(1000);
      // Still reading: the dialog is busy with this copy.
      expect(l.message()).toBe('Opening door from the device library…');
      expect(l.states.at(-1)).toEqual({ libraryOpening: 'door' });
      meanwhile(l.open);
      await vi.advanceTimersByTimeAsync(5000);
      expect(await done).toBe(true);
      expect(l.open.doc).toEqual(want);
      expect(l.loaded).toHaveLength(want === COPY ? 1 : 0);
      expect(l.message()).toBe(text);
      expect(l.states.at(-1)).toEqual({ libraryOpening: null });
    });

    it('reads nothing and stays out of the busy state when the user keeps the open document', async () => {
      const f = routesFixture({ send_ble_command: () => snap(null) });
      const l = library(f, false);
      expect(await l.lib.openLibraryFile('door.json')).toBe(false);
      expect([f.calls('send_ble_command'), l.states]).toEqual([[], []]);
    });
  });

  describe('a copy whose read never settles', () => {
    const READ = 'READ_FILE:{"path":"/trigger/door.json"}';
    const copied = snap({
      lastResponseCommand: 'READ_FILE',
      lastResponsePayload: JSON.stringify({ content: JSON.stringify(DOC) }),
    });
    const onWifi = (f: RoutesFixture) => {
      f.seedLanDevice(DEVICE);
      f.routeStore.getState().setRoute(DEVICE, 'wifi');
    };

    it.each<[string, Record<string, () => unknown>, (f: RoutesFixture, l: ReturnType<typeof library>) => void, string]>(
      [
        [
          'the READ_FILE send',
          { send_ble_command: never },
          () => {},
          'Could not open door: BLE command "READ_FILE" timed out after 15s',
        ],
        [
          'a snapshot poll after the send',
          { send_ble_command: () => snap({ pendingCommand: 'READ_FILE' }), get_ble_scan_snapshot: never },
          () => {},
          'Could not open door: BLE command "READ_FILE poll" timed out after 15s',
        ],
        [
          'the read over WiFi',
          { lan_send_command: never },
          onWifi,
          'Could not open door: BLE command "read_file" timed out after 15s',
        ],
        [
          // The listing holds the device's queue; the open behind it goes ahead once the listing's limit passes.
          'a listing queued ahead of it',
          {},
          (f, l) => {
            f.answers.send_ble_command = (args) => (args.commandText === READ ? copied : never());
            void l.lib.refreshLibrary();
          },
          'Opened door from the device library — a copy, not the running trigger.',
        ],
      ],
    )('%s: the open ends with a status line when the limit passes', async (_name, answers, before, text) => {
      const f = routesFixture(answers);
      const l = library(f);
      before(f, l);
      let settled = false;
      const done = l.lib.openLibraryFile('door.json').finally(() => (settled = true));
      await vi.advanceTimersByTimeAsync(14_000);
      // Still busy: the dialog cannot be left yet.
      expect([settled, l.message(), l.states.at(-1)]).toEqual([
        false,
        'Opening door from the device library…',
        { libraryOpening: 'door' },
      ]);
      await vi.advanceTimersByTimeAsync(2_000);
      // Settled with true: the dialog closes, and can be opened and used again.
      expect(settled).toBe(true);
      expect(await done).toBe(true);
      expect(l.message()).toBe(text);
      expect(l.states.filter((s) => 'libraryOpening' in s).at(-1)).toEqual({ libraryOpening: null });
    });
  });

  it('saves over WiFi with the short MD5 in its text, and over Bluetooth as SAVE_FILE', async () => {
    const wifi = routesFixture({
      lan_send_command: () => ({ id: 'x', status: 'ok', detail: null, data: { md5: '0123456789abcdef' } }),
    });
    wifi.seedLanDevice(DEVICE);
    wifi.routeStore.getState().setRoute(DEVICE, 'wifi');
    const w = library(wifi);
    await w.lib.executeSaveTriggerToLibrary(' my-trigger.json ');
    expect(w.message()).toBe('Saved /trigger/my-trigger.json (md5 01234567). Library files are stored, not run.');
    expect(wifi.calls('lan_send_command')[0]?.[1].args).toMatchObject({ file: '/trigger/my-trigger.json' });

    const ble = routesFixture({ send_ble_command: () => ({ ...snap(null) }) });
    const b = library(ble);
    await b.lib.executeSaveTriggerToLibrary('my-trigger');
    expect(b.message()).toBe('Saved /trigger/my-trigger.json. Library files are stored, not run.');
    expect(
      (ble.calls('send_ble_command')[0]?.[1].commandText as string).startsWith(
        'SAVE_FILE:/trigger/my-trigger.json:{"shows":',
      ),
    ).toBe(true);
    expect(ble.ble.getState().bleExclusiveDeviceId).toBeNull();
    await b.lib.executeSaveTriggerToLibrary('a:b');
    expect(b.message()).toBe("Library names cannot contain ':' — the device splits commands at colons.");
    expect(ble.calls('send_ble_command')).toHaveLength(1);
  });

  it('deletes over Bluetooth with its diagnostic line and lists again', async () => {
    const f = routesFixture({
      send_ble_command: () => snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: LISTING }),
      get_ble_scan_snapshot: () => snap({ lastResponseCommand: 'LIST_FILES', lastResponsePayload: LISTING }),
    });
    const l = library(f);
    const done = l.lib.deleteLibraryFile('/trigger/old.json');
    await vi.advanceTimersByTimeAsync(6000);
    await done;
    expect(l.lines).toContain('[trigger-library] delete → route=ble path=/trigger/old.json');
    expect(f.calls('send_ble_command').map(([, a]) => a.commandText)).toEqual([
      'DELETE_FILE:{"path":"/trigger/old.json"}',
      'LIST_FILES:{"storage":"SPIFFS","path":"/trigger"}',
    ]);
    expect(l.states).toContainEqual({ libraryStatus: 'Deleted old from the device library.' });
  });
});
