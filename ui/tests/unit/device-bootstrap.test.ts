// The Bluetooth file load against a stateful fake device: what it sends,
// what the checksums and the file cache spare it, its "[cache]" lines, and
// its time limits and watchdogs on a fake clock.

import { afterEach, describe, expect, it, vi } from 'vitest';

import type { BleFileCache, BleServiceStatus } from '../../src/bridge/types';
import { checkCache, emptyBootstrapMarks, md5Keys } from '../../src/devices/bootstrap';
import { refreshDeviceFiles, runBootstrapStep, type BootstrapEnv } from '../../src/devices/bootstrap-runner';
import { emptyRouterMarks, routeReplies } from '../../src/devices/reply-router';
import { createDeviceDataStore } from '../../src/stores/device-data-store';

afterEach(() => {
  vi.useRealTimers();
});

const CONTROLLER = JSON.stringify({ peripherals: { outputs: [{ type: 'relay' }, { type: 'relay' }] } });
const SHOW = JSON.stringify({ shows: [{ name: 'Main', outputs: [] }] });
const TRIGGER = JSON.stringify({ triggers: [{ name: 'Door', outputs: [{ outputId: 'o1' }] }] });
const LISTING = JSON.stringify({
  files: ['show.json', 'controller.json', 'trigger1.json', 'trigger2.json'].map((name) => ({
    name: `/${name}`,
    type: 'file',
    size: 1,
  })),
});

interface FakeDevice {
  md5s: Record<string, string>;
  replies: Record<string, string>;
  /** Commands left unanswered (the call never settles). */
  silent?: string[];
  /** Commands whose reply reaches the snapshot only on a later read. */
  late?: string[];
  /** Commands whose call returns only when the test releases it. */
  held?: string[];
}

function fixture(device: FakeDevice, cache: BleFileCache = {}) {
  const data = createDeviceDataStore(null, () => 'UTC');
  let snapshot: BleServiceStatus = {
    discoveredDevices: [{ deviceId: 'dev1', lastResponseCommand: null, lastResponsePayload: null }],
  } as unknown as BleServiceStatus;
  let pendingLate: [string, string] | null = null;
  const sent: string[] = [];
  const releases = new Map<string, () => void>();
  const debug: string[] = [];
  const messages: string[] = [];
  const answer = (command: string, payload: string) => {
    snapshot = {
      ...snapshot,
      discoveredDevices: [{ deviceId: 'dev1', lastResponseCommand: command, lastResponsePayload: payload }],
    } as BleServiceStatus;
    return snapshot;
  };
  const routerMarks = emptyRouterMarks();
  const env: BootstrapEnv = {
    bridge: {
      sendDeviceText: (_id, text) => {
        sent.push(text);
        if (device.silent?.includes(text)) return new Promise(() => {});
        const command = text.split(':')[0]!;
        const payload = text === 'GET_MD5S' ? JSON.stringify(device.md5s) : (device.replies[text] ?? '');
        if (device.late?.includes(text)) {
          pendingLate = [command, payload];
          return Promise.resolve(snapshot);
        }
        if (device.held?.includes(text)) {
          // The device has answered; the call that asked returns later.
          answer(command, payload);
          return new Promise((resolve) => releases.set(text, () => resolve(snapshot)));
        }
        return Promise.resolve(answer(command, payload));
      },
      getBleScanSnapshot: () => {
        if (pendingLate) {
          const [c, p] = pendingLate;
          pendingLate = null;
          return Promise.resolve(answer(c, p));
        }
        return Promise.resolve(snapshot);
      },
      loadBleFileCache: () => Promise.resolve(cache),
      logToBackend: (line) => {
        debug.push(line);
        return Promise.resolve();
      },
    },
    data,
    setScanSnapshot: (s) => {
      snapshot = s;
    },
    setScanMessage: (text) => messages.push(text),
    lastPayload: () => snapshot.discoveredDevices[0]!.lastResponsePayload,
    setProgress: () => {},
    selectShowFile: () => {},
    selectInputTab: () => {},
    marks: emptyBootstrapMarks(),
    routerMarks,
    inFlight: { current: false },
    bumpRetry: () => {},
    timeZone: () => 'UTC',
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    setTimeout: (fn, ms) => void setTimeout(fn, ms),
    log: () => {},
  };
  /** The router over the snapshot, as the page runs it on each snapshot read. */
  function route() {
    const result = routeReplies(snapshot.discoveredDevices, data.getState(), routerMarks, 'UTC');
    const state = data.getState() as unknown as Record<string, (v: unknown) => void>;
    for (const [key, value] of Object.entries(result.changes))
      state[`set${key[0]!.toUpperCase()}${key.slice(1)}`]!(value);
  }
  /** One run of the load, then the router over the snapshot, as the page does. */
  async function step() {
    await runBootstrapStep(env, 'dev1');
    route();
  }
  async function runToEnd(limit = 30) {
    for (let k = 0; k < limit; k++) await step();
  }
  const release = (text: string) => releases.get(text)!();
  return { env, data, sent, debug, messages, route, step, runToEnd, release };
}

const fullDevice = (): FakeDevice => ({
  md5s: { 'show.json': 'aaaa1111bbbb', 'controller.json': 'cccc2222', 'system.json': 'dddd', trigger1: 'eeee' },
  replies: {
    'GET_SHOW:msgpack': SHOW,
    [`LIST_FILES:{"storage":"SPIFFS","path":"/"}`]: LISTING,
    GET_CONTROLLER: CONTROLLER,
    'GET_TRIGGER:msgpack:/trigger1.json': TRIGGER,
    'GET_TRIGGER:msgpack:/trigger2.json': TRIGGER,
  },
});

describe('the Bluetooth file load', () => {
  it('loads everything from the device with an empty cache, in order', async () => {
    const f = fixture(fullDevice());
    await f.runToEnd();
    expect(f.sent).toEqual([
      'GET_MD5S',
      'GET_SHOW:msgpack',
      'LIST_FILES:{"storage":"SPIFFS","path":"/"}',
      'GET_CONTROLLER',
      'GET_TRIGGER:msgpack:/trigger1.json',
      'GET_TRIGGER:msgpack:/trigger2.json',
    ]);
    expect(f.debug[0]).toBe('[cache] dev1: GET_MD5S keys=[show, controller, system, trigger1]');
    expect(f.debug).toContain('[cache] MISS controller.json (dev1) — not in local cache → will download');
    const cache = f.data.getState().deviceShowCache.dev1!;
    expect(Object.keys(cache).sort()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    expect(f.data.getState().deviceShowFilenames.dev1).toEqual(['show.json']);
    expect(f.messages).toContain('Found 1 show file(s) on dev1.');
    expect(f.data.getState().ambientBrowserByDevice).toEqual({});
  });

  it('takes unchanged files from the cache and asks only for the rest', async () => {
    const device = fullDevice();
    const f = fixture(device, {
      controller: { md5: 'cccc2222', content: CONTROLLER },
      show: { md5: 'aaaa1111bbbb', content: SHOW },
      system: { md5: 'old', content: '{}' },
      'trigger1.json': { md5: 'eeee', content: TRIGGER },
    });
    await f.runToEnd();
    expect(f.sent).toEqual([
      'GET_MD5S',
      'LIST_FILES:{"storage":"SPIFFS","path":"/"}',
      'GET_TRIGGER:msgpack:/trigger2.json',
    ]);
    expect(f.debug).toContain('[cache] HIT  show.json (dev1) — md5 aaaa1111');
    expect(f.debug).toContain(
      '[cache] MISS system.json (dev1) — md5 changed (device dddd ≠ cache old) → will download',
    );
    expect(f.data.getState().systemByDevice.dev1).toBeUndefined();
  });

  it('seeds a default trigger file the listing lacks and the device has no checksum for', async () => {
    const device = fullDevice();
    device.replies['LIST_FILES:{"storage":"SPIFFS","path":"/"}'] = JSON.stringify({
      files: [{ name: 'trigger1.json', type: 'file' }],
    });
    const f = fixture(device);
    await f.runToEnd();
    expect(f.sent).not.toContain('GET_TRIGGER:msgpack:/trigger2.json');
    expect(f.data.getState().deviceShowCache.dev1!['trigger2.json']!.shows[0]!.outputs).toHaveLength(2);
  });

  it('reads the checksums from a later snapshot when the answer does not carry them yet', async () => {
    vi.useFakeTimers();
    const device = fullDevice();
    device.late = ['GET_MD5S'];
    const f = fixture(device);
    const check = f.step();
    await vi.advanceTimersByTimeAsync(200);
    await check;
    expect(f.data.getState().deviceMd5sByDevice.dev1).toEqual(md5Keys(device.md5s));
  });

  it('stops with its text when show.json times out, and sends nothing more', async () => {
    vi.useFakeTimers();
    const device = fullDevice();
    device.silent = ['GET_SHOW:msgpack'];
    const f = fixture(device);
    await f.step();
    const show = f.step();
    await vi.advanceTimersByTimeAsync(25_000);
    await show;
    await f.runToEnd(5);
    expect(f.messages.at(-1)).toBe('Timed out waiting for show.json — press ↺ Refresh to retry');
    expect(f.sent).toEqual(['GET_MD5S', 'GET_SHOW:msgpack']);
  });

  it('asks for show.json again 20 s after an answer that could not be read', async () => {
    vi.useFakeTimers();
    const device = fullDevice();
    device.replies['GET_SHOW:msgpack'] = 'garbage';
    const f = fixture(device);
    let retries = 0;
    f.env.bumpRetry = () => (retries += 1);
    await f.step();
    await f.step();
    await f.step();
    expect(f.sent.filter((t) => t === 'GET_SHOW:msgpack')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(retries).toBe(1);
    await f.step();
    expect(f.sent.filter((t) => t === 'GET_SHOW:msgpack')).toHaveLength(2);
  });

  it('runs the next step once a request is done whose answer a snapshot read brought first', async () => {
    const device = fullDevice();
    device.held = ['GET_SHOW:msgpack'];
    const f = fixture(device);
    let retries = 0;
    f.env.bumpRetry = () => (retries += 1);
    await f.step();
    const show = f.step();
    await Promise.resolve();
    // The page's snapshot poll carries the answer before the call returns:
    // the router files show.json, and the run that store change makes finds
    // the load busy.
    f.route();
    expect(f.data.getState().deviceShowCache.dev1?.['show.json']).toBeDefined();
    await runBootstrapStep(f.env, 'dev1');
    expect(f.sent.at(-1)).toBe('GET_SHOW:msgpack');
    expect(retries).toBe(0);
    // The call's return changes nothing more in the store: the load asks to
    // run again itself, once.
    f.release('GET_SHOW:msgpack');
    await show;
    expect(retries).toBe(1);
    await f.step();
    expect(f.sent.at(-1)).toBe('LIST_FILES:{"storage":"SPIFFS","path":"/"}');
    expect(retries).toBe(1);
  });

  it('starts over on a refresh while a step is pending, skipping the cache once', async () => {
    const device = fullDevice();
    device.silent = ['GET_SHOW:msgpack'];
    const f = fixture(device, { controller: { md5: 'cccc2222', content: CONTROLLER } });
    await f.step();
    expect(f.data.getState().controllerByDevice.dev1).toBeDefined();
    void f.step();
    await Promise.resolve();
    expect(f.env.inFlight.current).toBe(true);
    refreshDeviceFiles(f.env, 'dev1');
    expect(f.env.inFlight.current).toBe(false);
    expect(f.env.routerMarks.showLoadingFilename).toEqual({});
    expect(f.data.getState().deviceMd5sByDevice.dev1).toBeUndefined();
    expect(f.data.getState().controllerByDevice.dev1).toBeUndefined();
    expect(f.messages.at(-1)).toBe('Refreshing data from dev1…');
    f.debug.length = 0;
    await f.step();
    expect(f.debug).toEqual([
      '[cache] dev1: GET_MD5S keys=[show, controller, system, trigger1]',
      '[cache] dev1: forced refresh — skipping cache, re-downloading everything',
    ]);
    expect(f.data.getState().controllerByDevice.dev1).toBeUndefined();
    // The skip is for one check: the next one reads the cache again.
    f.data.getState().setDeviceMd5sByDevice({});
    await f.step();
    expect(f.data.getState().controllerByDevice.dev1).toBeDefined();
  });
});

describe('the cache check', () => {
  const entry = (md5: string, content: string) => ({ md5, content });
  it.each([
    [
      'an empty device checksum never hits',
      { controller: '' },
      { controller: entry('', CONTROLLER) },
      'MISS controller.json (d) — device reported no md5',
    ],
    [
      'an entry of the wrong shape is a miss',
      { controller: 'c1' },
      { controller: { md5: 'c1' } },
      'MISS controller.json (d) — not in local cache',
    ],
    [
      'a changed checksum is a miss',
      { controller: 'c1234567890' },
      { controller: entry('c0000000000', CONTROLLER) },
      'MISS controller.json (d) — md5 changed (device c1234567 ≠ cache c0000000)',
    ],
    [
      'an equal checksum is a hit',
      { controller: 'c1' },
      { controller: entry('c1', CONTROLLER) },
      'HIT  controller.json (d) — md5 c1',
    ],
  ])('%s', (_, md5s, cache, line) => {
    const result = checkCache('d', md5s, cache as BleFileCache, 'UTC');
    expect(result.lines.some((l) => l.startsWith(`[cache] ${line}`))).toBe(true);
  });

  it('takes show.json and trigger files only with a cached controller, counting the hit either way', () => {
    const md5s = { show: 's', trigger1: 't' };
    const result = checkCache('d', md5s, { show: entry('s', SHOW), 'trigger1.json': entry('t', TRIGGER) }, 'UTC');
    expect(result.showCache).toEqual({});
    expect(result.lines).toContain('[cache] SKIP show.json seed (d) — controller declares no outputs');
    expect(result.lines.at(-1)).toBe(
      '[cache] summary d: 1 hit / 2 miss — from cache: [show.json], downloading: [controller.json, system.json]',
    );
  });

  it('reads a GET_MD5S payload that is not an object as no checksums', () => {
    expect(md5Keys([])).toEqual({});
    expect(md5Keys({ 'Trigger2.JSON': 'x', n: 3 })).toEqual({ Trigger2: 'x' });
  });
});
