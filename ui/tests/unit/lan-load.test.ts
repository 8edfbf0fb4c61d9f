// The load of a device's files over the network: the read order, what is
// stored, when a blank trigger file is written to the device, and a load that
// stops being current.

import { describe, expect, it } from 'vitest';

import { keptBuildInfo, runLanLoad, sortListing, type LanLoadInput } from '../../src/devices/lan-load';
import { createDeviceDataStore } from '../../src/stores/device-data-store';

const CONTROLLER = JSON.stringify({
  peripherals: {
    outputs: [
      { id: 1, type: 'relay' },
      { id: 2, type: 'pwm' },
      { id: 3, type: 'motor' },
    ],
  },
});
const TRIGGER1 = JSON.stringify({ triggers: [{ name: 'Door', outputs: [] }] });
const SHOW = JSON.stringify({ shows: [] });

const listing = (...names: string[]) =>
  JSON.stringify({ files: names.map((name) => ({ name, size: 10, type: 'file' })) });

interface Device {
  files: Record<string, string>;
  /** Files whose read fails (as over a network error). */
  failing?: string[];
  listing?: string | Error;
  buildInfo?: unknown;
}

function fixture(device: Device, hooks: { afterCall?: (call: string) => void } = {}) {
  const data = createDeviceDataStore(null, () => 'UTC');
  const calls: string[] = [];
  const writes: Array<[string, string]> = [];
  const logs: string[] = [];
  const messages: string[] = [];
  const selected: string[] = [];
  let current = true;
  const settle = <T>(call: string, value: () => T): Promise<T> => {
    calls.push(call);
    return Promise.resolve().then(() => {
      hooks.afterCall?.(call);
      return value();
    });
  };
  const input: LanLoadInput = {
    deviceId: 'dev1',
    route: 'wifi',
    ops: {
      readFile: (file) =>
        settle(`read ${file}`, () => {
          if (device.failing?.includes(file) || !(file in device.files)) throw new Error(`no ${file}`);
          return device.files[file]!;
        }),
      listFiles: (storage, path) =>
        settle(`list ${storage} ${path}`, () => {
          if (device.listing instanceof Error) throw device.listing;
          return device.listing ?? listing(...Object.keys(device.files));
        }),
      getBuildInfo: () => settle('build', () => ({ route: 'wifi', data: device.buildInfo ?? { version: '1.2.0' } })),
      writeFile: (file, content) =>
        settle(`write ${file}`, () => {
          writes.push([file, content]);
          return 'ok';
        }),
    },
    data,
    setScanMessage: (text) => messages.push(text),
    isCurrent: () => current,
    timeZone: () => 'Europe/Berlin',
    selectTrigger: (file) => selected.push(file),
    log: (...args) => logs.push(args.map(String).join(' ')),
  };
  return {
    input,
    data,
    calls,
    writes,
    logs,
    messages,
    selected,
    leave: () => {
      current = false;
    },
  };
}

const fullDevice = (): Device => ({
  files: {
    'system.json': '{"name":"Gate"}',
    'controller.json': CONTROLLER,
    'show.json': SHOW,
    'trigger1.json': TRIGGER1,
  },
});

describe('the load over the network', () => {
  it('reads the files in order and fills the store keys the editor reads', async () => {
    const f = fixture(fullDevice());
    await runLanLoad(f.input);
    expect(f.calls).toEqual([
      'read system.json',
      'read controller.json',
      'build',
      'read show.json',
      'list SPIFFS /',
      'read trigger1.json',
      'read trigger2.json',
      'write trigger2.json',
    ]);
    const s = f.data.getState();
    expect(s.systemByDevice.dev1).toEqual({ name: 'Gate' });
    expect(s.controllerPayloadByDevice.dev1).toBe(CONTROLLER);
    expect(s.buildInfoByDevice.dev1).toEqual({ version: '1.2.0' });
    expect(s.deviceShowFilenames.dev1).toEqual(['show.json']);
    const cache = s.deviceShowCache.dev1!;
    expect(Object.keys(cache).sort()).toEqual(['show.json', 'trigger1.json', 'trigger2.json']);
    // Two outputs: the motor output has no lane.
    expect(cache['trigger1.json']!.shows[0]!.name).toBe('Door');
    expect(cache['trigger1.json']!.shows[0]!.outputs).toHaveLength(2);
    expect(cache['trigger2.json']!.shows[0]!.outputs).toHaveLength(2);
    expect(f.writes).toEqual([['trigger2.json', '{"triggers":[]}']]);
    expect(f.selected).toEqual(['trigger1.json']);
    expect(f.messages).toEqual(['Loading device data over WiFi…', 'Loaded device data over WiFi.']);
    expect(f.logs).toContain('[lan-bootstrap] created blank trigger2.json on device');
  });

  it('reads nothing already held, and the listed trigger files after the first two', async () => {
    const device = fullDevice();
    device.files['trigger-7.json'] = TRIGGER1;
    device.files['trigger2.json'] = TRIGGER1;
    const f = fixture(device);
    f.data.getState().setSystemByDevice({ dev1: {} });
    f.data.getState().setDeviceShowCache({ dev1: { 'trigger1.json': { shows: [] } } });
    await runLanLoad(f.input);
    expect(f.calls).toEqual([
      'read controller.json',
      'build',
      'read show.json',
      'list SPIFFS /',
      'read trigger2.json',
      'read trigger-7.json',
    ]);
    expect(f.writes).toEqual([]);
    expect(f.selected).toEqual(['trigger-7.json']);
  });

  it.each([
    ['the listing failed', new Error('timeout'), false, []],
    ['the listing shows the file', listing('show.json', 'trigger1.json', 'trigger2.json'), false, []],
    ['the listing lacks the file', listing('show.json', 'trigger1.json'), true, [['trigger2.json', '{"triggers":[]}']]],
  ])(
    'a failed trigger2.json read when %s: a blank only for a file plainly missing',
    async (_, list, seeded, writes) => {
      const device = fullDevice();
      device.files['trigger2.json'] = TRIGGER1;
      device.failing = ['trigger2.json'];
      device.listing = list;
      const f = fixture(device);
      await runLanLoad(f.input);
      const s = f.data.getState();
      expect(f.writes).toEqual(writes);
      if (seeded) {
        expect(s.deviceShowCache.dev1!['trigger2.json']!.shows[0]!.name).toBe('trigger2');
        expect(s.unreadFilesByDevice.dev1?.['trigger2.json']).toBeUndefined();
        expect(f.messages.at(-1)).toBe('Loaded device data over WiFi.');
      } else {
        // The device may hold a show there: nothing stands in for it, and the screen says why.
        expect(s.deviceShowCache.dev1!['trigger2.json']).toBeUndefined();
        expect(s.unreadFilesByDevice.dev1).toEqual({ 'trigger2.json': 'no trigger2.json' });
        expect(f.messages.at(-1)).toBe('Could not read trigger2.json over WiFi: no trigger2.json');
      }
      if (list instanceof Error) expect(s.deviceShowFilenames.dev1).toEqual(['show.json']);
    },
  );

  it('names every listed file it could not read, and a later load that reads them clears the marks', async () => {
    const device = fullDevice();
    device.files['trigger2.json'] = TRIGGER1;
    device.files['trigger-3.json'] = TRIGGER1;
    device.failing = ['trigger1.json', 'trigger-3.json'];
    const f = fixture(device);
    f.input.route = 'direct-wifi';
    await runLanLoad(f.input);
    expect(f.data.getState().unreadFilesByDevice.dev1).toEqual({
      'trigger1.json': 'no trigger1.json',
      'trigger-3.json': 'no trigger-3.json',
    });
    expect(f.messages.at(-1)).toBe(
      'Could not read trigger1.json over Direct WiFi: no trigger1.json Could not read trigger-3.json over Direct WiFi: no trigger-3.json',
    );
    expect(Object.keys(f.data.getState().deviceShowCache.dev1!).sort()).toEqual(['show.json', 'trigger2.json']);
    expect(f.writes).toEqual([]);

    // A later load (the listing kept, so only the first two are read again):
    // what it reads loses its mark, what it does not read keeps it.
    device.failing = [];
    await runLanLoad(f.input);
    expect(f.data.getState().unreadFilesByDevice.dev1).toEqual({ 'trigger-3.json': 'no trigger-3.json' });
    expect(Object.keys(f.data.getState().deviceShowCache.dev1!).sort()).toEqual([
      'show.json',
      'trigger1.json',
      'trigger2.json',
    ]);
    expect(f.messages.at(-1)).toBe('Loaded device data over Direct WiFi.');
  });

  it('keeps an unreadable show.json as an empty document and a failed controller read ends the load', async () => {
    const f = fixture({ files: { 'show.json': '{not json', 'controller.json': '[]' } });
    await runLanLoad(f.input);
    const s = f.data.getState();
    expect(s.deviceShowCache.dev1).toEqual({ 'show.json': { shows: [] } });
    expect(s.showResponsesByDevice.dev1).toBeUndefined();
    expect(s.controllerPayloadByDevice.dev1).toBeUndefined();
    expect(f.calls).not.toContain('read trigger1.json');
    expect(f.messages.at(-1)).toBe("Couldn't read controller settings — the timeline can't be shown.");
    expect(f.logs).toContain('[lan-bootstrap] system.json read failed: no system.json');
  });

  it('stores no build record of empty strings, leaving it for Bluetooth', async () => {
    const device = fullDevice();
    device.buildInfo = { version: '', build: '', git: '' };
    const f = fixture(device);
    await runLanLoad(f.input);
    expect(f.data.getState().buildInfoByDevice.dev1).toBeUndefined();
    expect(f.logs).toContain('[lan-bootstrap] skip: get_build_info carried nothing — leaving it for BLE');
  });

  it('ends without storing the step in progress when the route turns to Bluetooth', async () => {
    let f: ReturnType<typeof fixture>;
    f = fixture(fullDevice(), { afterCall: (call) => call === 'read show.json' && f.leave() });
    await runLanLoad(f.input);
    const s = f.data.getState();
    expect(s.buildInfoByDevice.dev1).toEqual({ version: '1.2.0' });
    expect(s.deviceShowCache.dev1).toBeUndefined();
    expect(f.calls.at(-1)).toBe('read show.json');
    expect(f.messages).toEqual(['Loading device data over WiFi…']);
  });

  it('logs and passes on an error escaping the steps', async () => {
    const f = fixture(fullDevice());
    f.input.setScanMessage = (text) => {
      if (text.startsWith('Loaded')) throw new Error('boom');
    };
    await expect(runLanLoad(f.input)).rejects.toThrow('boom');
    expect(f.logs).toContain('[lan-bootstrap] load sequence threw boom');
  });
});

describe('what the load keeps of a listing and of build information', () => {
  it('takes show files with show.json first and only plain trigger names', () => {
    expect(
      sortListing([
        '/b-show.json',
        '//show.json',
        'a-show.json',
        '../trigger1.json',
        'trigger1.json:x',
        'trigger1.json.bak',
        '/Trigger-3.json',
        'trigger12.json',
      ]),
    ).toEqual({
      showFiles: ['show.json', 'a-show.json', 'b-show.json'],
      triggerFiles: ['Trigger-3.json', 'trigger12.json'],
    });
    expect(sortListing([]).showFiles).toEqual(['show.json']);
  });

  it.each([
    [
      { version: '2.0', git: '', rollback: false, ota_slot: 3, extra: 'x' },
      { version: '2.0', rollback: false },
    ],
    [{ version: '' }, null],
    [['2.0'], null],
    ['text', null],
  ])('keeps %j as %j', (data, kept) => {
    expect(keptBuildInfo(data)).toEqual(kept);
  });
});
