import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { browse, takePendingBrowse, type BrowseEnv, type BrowserHolders } from '../../src/audio/browse';
import type { BleDeviceSnapshot, BleServiceStatus } from '../../src/bridge/types';
import type { AmbientBrowserState } from '../../src/stores/device-data-store';
import type { RouteId } from '../../src/stores/routes';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const listing = (...names: string[]) =>
  JSON.stringify({
    files: names.map((n) =>
      n.endsWith('/') ? { name: n.slice(0, -1), type: 'directory' } : { name: n, type: 'file', size: 10 },
    ),
  });

/**
 * A device behind a fake bridge: LIST_FILES is answered after `replyOnPoll`
 * snapshot reads (never when null), with `pendingPolls` reads first showing
 * the command still pending.
 */
function fakeDevice(opts: { replyOnPoll?: number | null; payload?: string; pendingPolls?: number; id?: string } = {}) {
  const id = opts.id ?? 'dev1';
  const sent: string[] = [];
  let polls = 0;
  let entry: BleDeviceSnapshot = deviceEntry(id, READY);
  const snapshot = (): BleServiceStatus => scanSnapshot([entry]);
  return {
    sent,
    polls: () => polls,
    set entry(e: BleDeviceSnapshot) {
      entry = e;
    },
    sendDeviceText: vi.fn(async (_id: string, text: string) => {
      sent.push(text);
      entry = { ...entry, pendingCommand: 'LIST_FILES' };
      return snapshot();
    }),
    getSnapshot: vi.fn(async () => {
      polls += 1;
      const pending = opts.pendingPolls ?? 0;
      if (polls <= pending) entry = { ...entry, pendingCommand: 'LIST_FILES' };
      else if (opts.replyOnPoll != null && polls >= opts.replyOnPoll + pending) {
        entry = {
          ...entry,
          pendingCommand: null,
          lastResponseCommand: 'LIST_FILES',
          lastResponsePayload: opts.payload ?? listing('b.mp3', 'a.mp3', 'sub/'),
        };
      } else entry = { ...entry, pendingCommand: null };
      return snapshot();
    }),
  };
}

function setup(
  device = fakeDevice(),
  open: { deviceId: string | null; route?: RouteId; activeCommand?: string | null } = { deviceId: 'dev1' },
) {
  const holders: BrowserHolders = { fileCache: {}, processedPayload: {}, pending: { current: null } };
  const browsers: Record<string, AmbientBrowserState> = {};
  const said: string[] = [];
  const openState = { route: 'ble' as RouteId, activeCommand: null as string | null, ...open };
  const env: BrowseEnv = {
    holders,
    openDevice: () => ({
      deviceId: openState.deviceId,
      route: openState.route,
      activeCommand: openState.activeCommand,
    }),
    browser: (id) => browsers[id],
    setBrowser: (id, s) => void (browsers[id] = s),
    say: (t) => void said.push(t),
    setSnapshot: () => undefined,
    sendDeviceText: device.sendDeviceText,
    getSnapshot: device.getSnapshot,
    listFiles: vi.fn(async () => listing('x.mp3')),
    local: { hasLocalLibrary: () => false, listLocalFolder: () => [] },
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  };
  return { env, holders, browsers, said, device, openState };
}

async function run<T>(p: Promise<T>): Promise<T> {
  await vi.runAllTimersAsync();
  return p;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('browse over Bluetooth', () => {
  it('takes the reply on the third poll, sorted, cached and said', async () => {
    const t = setup(fakeDevice({ replyOnPoll: 3 }));
    await run(browse(t.env, 'dev1', 'SD', 'music/'));
    expect(t.device.sent).toEqual(['LIST_FILES:{"storage":"SD","path":"/music"}']);
    expect(t.device.polls()).toBe(3);
    expect(t.browsers.dev1).toMatchObject({ storage: 'SD', path: '/music', loaded: true, loading: false, error: null });
    expect(t.browsers.dev1?.entries.map((e) => e.name)).toEqual(['sub', 'a.mp3', 'b.mp3']);
    expect(t.holders.fileCache['dev1:SD:/music']).toHaveLength(3);
    expect(t.said).toEqual([
      'Loading SD Card files from /music...',
      'LIST_FILES sent to dev1. Waiting for file list…',
      'Loaded 3 file(s) from SD Card /music.',
    ]);
  });

  it('lists /media for the internal flash at any path, MP3 files only, none hidden', async () => {
    const t = setup(
      fakeDevice({ replyOnPoll: 1, payload: listing('rain.mp3', '.x.mp3', 'notes.txt', 'sub/', 'Wind.MP3') }),
    );
    await run(browse(t.env, 'dev1', 'spiffs', '/whatever/deep'));
    expect(t.device.sent).toEqual(['LIST_FILES:{"storage":"SPIFFS","path":"/media"}']);
    expect(t.browsers.dev1?.path).toBe('/media');
    expect(t.browsers.dev1?.entries.map((e) => e.name)).toEqual(['rain.mp3', 'Wind.MP3']);
  });

  it('answers the same folder again from the cache without any device traffic', async () => {
    const t = setup(fakeDevice({ replyOnPoll: 1 }));
    await run(browse(t.env, 'dev1', 'SD', '/'));
    const calls = t.device.sendDeviceText.mock.calls.length + t.device.getSnapshot.mock.calls.length;
    await run(browse(t.env, 'dev1', 'SD', '/'));
    expect(t.device.sendDeviceText.mock.calls.length + t.device.getSnapshot.mock.calls.length).toBe(calls);
    expect(t.said.at(-1)).toBe('Loaded SD Card files from / (cached).');
  });

  it('gives up after at most 20 polls while the device stays busy, then times out', async () => {
    const t = setup(fakeDevice({ replyOnPoll: null, pendingPolls: 100 }));
    t.browsers.dev1 = {
      storage: 'SD',
      path: '/',
      entries: [{ name: 'old.mp3', size: 1, type: 'file' }],
      error: null,
      loading: false,
      loaded: true,
    };
    await run(browse(t.env, 'dev1', 'SD', '/'));
    // 20 polls and the closing refresh.
    expect(t.device.polls()).toBe(21);
    expect(t.browsers.dev1).toMatchObject({ error: 'Timed out waiting for file list.', loaded: false, loading: false });
    expect(t.browsers.dev1?.entries.map((e) => e.name)).toEqual(['old.mp3']);
    expect(t.said.at(-1)).toBe('LIST_FILES timed out waiting for response.');
  });

  it('stops after the idle count passes 3 when no answer comes; a pending command resets the count', async () => {
    const quiet = setup(fakeDevice({ replyOnPoll: null }));
    await run(browse(quiet.env, 'dev1', 'SD', '/'));
    expect(quiet.device.polls()).toBe(4 + 1);
    // Two pending reads first: the idle count starts again after them.
    const busy = setup(fakeDevice({ replyOnPoll: null, pendingPolls: 2 }));
    await run(browse(busy.env, 'dev1', 'SD', '/'));
    expect(busy.device.polls()).toBe(2 + 4 + 1);
  });

  it('skips a payload it already took and loads the folder the reply router filled meanwhile', async () => {
    const payload = listing('a.mp3');
    const t = setup(fakeDevice({ replyOnPoll: 1, payload }));
    t.holders.processedPayload.dev1 = payload;
    const done = browse(t.env, 'dev1', 'SD', '/');
    // The router files the same answer into the cache while the browse polls.
    t.holders.fileCache['dev1:SD:/'] = [{ name: 'routed.mp3', size: null, type: 'file' }];
    await run(done);
    expect(t.device.polls()).toBe(4 + 1);
    expect(t.browsers.dev1).toMatchObject({ loaded: true, error: null });
    expect(t.browsers.dev1?.entries.map((e) => e.name)).toEqual(['routed.mp3']);
    expect(t.said.at(-1)).toBe('Loaded 1 file(s) from SD Card /.');
  });

  it.each([
    ['not JSON', 'not json'],
    ['files not a list', '{"files":"a.mp3"}'],
  ])('a reply that is %s: not JSON fails to parse; anything JSON reads as a list', async (_name, payload) => {
    const t = setup(fakeDevice({ replyOnPoll: 1, payload }));
    await run(browse(t.env, 'dev1', 'SD', '/'));
    if (payload === 'not json') {
      expect(t.browsers.dev1).toMatchObject({
        entries: [],
        error: 'Failed to parse file list response.',
        loaded: false,
      });
      expect(t.said.at(-1)).toBe('LIST_FILES response could not be parsed.');
    } else {
      expect(t.browsers.dev1).toMatchObject({ entries: [], loaded: true });
    }
  });

  it('drops entries without a text name or of another type and reads sizes as words as none', async () => {
    const payload = JSON.stringify({
      files: [
        { name: 5, type: 'file' },
        { name: 'a "q".mp3', type: 'file', size: 'big' },
        { name: 'l', type: 'link' },
        { name: 'ö%.mp3', type: 'file', size: '12' },
      ],
    });
    const t = setup(fakeDevice({ replyOnPoll: 1, payload }));
    await run(browse(t.env, 'dev1', 'SD', '/'));
    expect(t.browsers.dev1?.entries).toEqual([
      { name: 'a "q".mp3', size: null, type: 'file' },
      { name: 'ö%.mp3', size: 12, type: 'file' },
    ]);
  });

  it('a failed send keeps the entries, says the error and refreshes the snapshot', async () => {
    const t = setup();
    t.device.sendDeviceText.mockRejectedValueOnce(new Error('link lost'));
    await run(browse(t.env, 'dev1', 'SD', '/'));
    expect(t.browsers.dev1).toMatchObject({ error: 'link lost', loaded: false, loading: false });
    expect(t.device.getSnapshot).toHaveBeenCalledTimes(1);
    expect(t.said.at(-1)).toBe('LIST_FILES failed: link lost');
  });
});

describe('browse off Bluetooth and locally', () => {
  it('uses list_files on a network route and reports its failures', async () => {
    const t = setup(fakeDevice(), { deviceId: 'dev1', route: 'wifi' });
    await run(browse(t.env, 'dev1', 'SD', '/'));
    expect(t.device.sendDeviceText).not.toHaveBeenCalled();
    expect(t.env.listFiles).toHaveBeenCalledWith('SD', '/');
    expect(t.said.at(-1)).toBe('Loaded 1 file(s) from SD Card /.');
    vi.mocked(t.env.listFiles).mockResolvedValueOnce('{{');
    await run(browse(t.env, 'dev1', 'SD', '/other'));
    expect(t.browsers.dev1).toMatchObject({ error: 'Failed to parse file list response.', loaded: false });
    expect(t.said.at(-1)).toBe('list_files response could not be parsed.');
    vi.mocked(t.env.listFiles).mockRejectedValueOnce('refused');
    await run(browse(t.env, 'dev1', 'SD', '/third'));
    expect(t.said.at(-1)).toBe('list_files failed: refused');
  });

  it('lists this computer’s folder for the local storage', async () => {
    const t = setup();
    await run(browse(t.env, 'demo', 'LOCAL', '/'));
    expect(t.browsers.demo).toMatchObject({
      storage: 'LOCAL',
      error: 'No folder chosen yet — pick one to browse your own MP3s.',
      loaded: true,
    });
    expect(t.said.at(-1)).toBe('Choose a folder on this computer to browse.');
    t.env.local = {
      hasLocalLibrary: () => true,
      listLocalFolder: () => [{ name: 'a.mp3', size: 1, type: 'file' }],
    };
    await run(browse(t.env, 'demo', 'LOCAL', '/'));
    expect(t.said.at(-1)).toBe('Loaded 1 entry from /.');
  });
});

describe('a browse while the device is busy', () => {
  it('parks the browse, keeps the old entries loading, and runs it once the device is idle', async () => {
    const t = setup(fakeDevice({ replyOnPoll: 1 }), { deviceId: 'dev1', activeCommand: 'SET_SHOW' });
    await run(browse(t.env, 'dev1', 'SD', 'music'));
    expect(t.device.sendDeviceText).not.toHaveBeenCalled();
    expect(t.browsers.dev1).toMatchObject({ loading: true, path: '/music' });
    expect(t.holders.pending.current).toEqual({ deviceId: 'dev1', storage: 'SD', path: '/music' });

    const facts = {
      deviceId: 'dev1',
      controllable: true,
      route: 'ble' as RouteId,
      activeCommand: 'SET_SHOW',
      loading: false,
    };
    expect(takePendingBrowse(t.holders.pending, facts)).toBeNull();
    expect(takePendingBrowse(t.holders.pending, { ...facts, activeCommand: null, loading: true })).toBeNull();
    const taken = takePendingBrowse(t.holders.pending, { ...facts, activeCommand: null });
    expect(taken).toEqual({ deviceId: 'dev1', storage: 'SD', path: '/music' });
    expect(takePendingBrowse(t.holders.pending, { ...facts, activeCommand: null })).toBeNull();
  });

  it('drops a browse parked for another device than the open one', () => {
    const pending = { current: { deviceId: 'dev2', storage: 'SD', path: '/' } };
    expect(
      takePendingBrowse(pending, {
        deviceId: 'dev1',
        controllable: true,
        route: 'ble',
        activeCommand: null,
        loading: false,
      }),
    ).toBeNull();
    expect(pending.current).toBeNull();
  });
});
