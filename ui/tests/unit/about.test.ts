// The About tab's logic: the field tables, the firmware rules and texts, and
// the actions against a scripted device, back end and fake clock.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { BleDeviceSnapshot, FirmwareLatest, JsonValue } from '../../src/bridge/types';
import { compareVersions, isNewerVersion } from '../../src/devices/versions';
import {
  clockRows,
  deviceInfoRows,
  firmwareRows,
  formatClock,
  hardwareRows,
  networkRows,
  storageCards,
} from '../../src/screens/about/about-fields';
import { DEMO_STORAGE } from '../../src/demo/data';
import { aboutReadsStorage, deviceInfoActions, type DeviceInfoEnv } from '../../src/screens/about/device-info';
import {
  createFirmwareState,
  firmwareActions,
  firmwareWarnings,
  hardwareVariant,
  notesWorthShowing,
  OTA_ERRORS,
  otaErrorText,
  progressBanner,
  resetName,
  type FirmwareEnv,
} from '../../src/screens/about/firmware';
import { createBleStore } from '../../src/stores/ble-store';
import { createDeviceDataStore } from '../../src/stores/device-data-store';
import type { RouteId } from '../../src/stores/routes';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const ID = 'AA:BB:CC:00:00:09';
const rows = (list: { label: string; value: string }[]) => Object.fromEntries(list.map((r) => [r.label, r.value]));

describe('the device information', () => {
  it('reads identity from the entry and the records, with their fallbacks', () => {
    const entry = deviceEntry(ID, { name: 'Lab "1" 🎃' });
    expect(
      rows(
        deviceInfoRows(
          entry,
          { model: 'QV-4', serial_number: 'S-9', releaseDate: '2026-01-02', vendor: 'Qorvi' },
          { firmware: '0.9' },
          { version: '2.1.0' },
        ),
      ),
    ).toEqual({
      ID,
      Name: 'Lab "1" 🎃',
      Model: 'QV-4',
      'Serial Number': 'S-9',
      'Firmware Version': '2.1.0',
      'Release Date': '2026-01-02',
      Company: 'Qorvi',
    });
    const bare = rows(deviceInfoRows(null, null, { firmware_version: '0.9' }, {}));
    expect([bare.ID, bare.Name, bare.Model, bare['Firmware Version']]).toEqual(['—', '—', 'Unknown', '0.9']);
    expect(rows(deviceInfoRows(null, {}, {}, null))['Firmware Version']).toBe('Not read yet — press Refresh');
  });

  it.each([
    {
      name: 'outputs of one type, external flash, both modules',
      controller: {
        flash: 16,
        extflash: 8,
        modules: { rtc: 'true', lora: true },
        peripherals: {
          outputs: [{ id: 1, type: 'relay' }, { id: 2, type: 'relay' }, { type: 'mosfet' }],
          intputs: [{}, {}],
          audio: [{ id: 'amp', power: '3W' }, { id: 'dac' }],
        },
      },
      expected: {
        'Flash Memory': '16 MB',
        'External Flash': '8 MB',
        RTC: 'DS3231',
        LoRa: 'RA-02 (SX1278) 433 MHz',
        Outputs: '2 (relay)',
        Inputs: '2',
        Audio: 'amp (3W), dac',
      },
    },
    {
      name: 'mixed outputs, no external flash',
      controller: {
        flash_size: 4_194_304,
        ext_flash: '0',
        peripherals: {
          outputs: [
            { id: 1, type: 'relay' },
            { id: 2, type: 'mosfet' },
            { id: 3, type: 'relay' },
          ],
          inputs: [{}],
        },
      },
      expected: { 'Flash Memory': '4 MB', Outputs: '3 (mixed: relay, mosfet)', Inputs: '1', Audio: 'Unknown' },
    },
    {
      name: 'outputs without types or ids',
      controller: { peripherals: { outputs: [{ id: 'a' }] }, inputCount: 4 },
      expected: { 'Flash Memory': 'Unknown', Outputs: '1', Inputs: '4', Audio: 'Unknown' },
    },
    {
      name: 'counts only',
      controller: { output_count: 6, peripherals: { outputs: [{ type: 'relay' }] } },
      expected: { 'Flash Memory': 'Unknown', Outputs: '6', Inputs: 'Unknown', Audio: 'Unknown' },
    },
  ])('lists the hardware: $name', ({ controller, expected }) => {
    expect(rows(hardwareRows(controller))).toEqual(expected);
  });

  it('shows the storage cards, a warning above 80 %', () => {
    const [sd, internal] = storageCards({
      sdcard: { total: 1_048_576, used: 943_718, free: 104_858, available: true },
      spiffs: { total: null, used: null, free: null, available: true },
    });
    expect(sd).toEqual({
      title: 'SD Card Storage',
      usage: '921.6 KB / 1.0 MB',
      percent: 90,
      warning: true,
      free: '102.4 KB free',
    });
    expect(internal).toMatchObject({ title: 'Internal Storage', usage: null });
  });

  it.each([
    {
      name: 'the WiFi status',
      facts: { wifiStatus: { connected: true, ssid: 'Lab', ip: '10.0.0.9', rssi: -61 }, route: 'ble' as RouteId },
      expected: { Status: 'Connected — Lab', 'IP Address': '10.0.0.9', 'Signal Strength': '-61 dBm' },
    },
    {
      name: 'the LAN endpoint and route signal',
      facts: {
        wifiStatus: null,
        route: 'wifi' as RouteId,
        endpoint: { ip: '127.0.0.1', tcpPort: 1, udpPort: 2, serial: 's', discoveredAt: 0 },
        routeStatus: { health: 'connected' as const, detail: null, signal: -48 },
      },
      expected: { Status: 'Connected', 'IP Address': '127.0.0.1', 'Signal Strength': '-48 dBm' },
    },
    {
      name: 'the system record',
      facts: {
        wifiStatus: { connected: false },
        route: 'ble' as RouteId,
        system: { network: { local_ip: '192.168.1.5', signal_strength: -70 } },
      },
      expected: { Status: 'Connected', 'IP Address': '192.168.1.5', 'Signal Strength': '-70' },
    },
    {
      name: 'connected without an address',
      facts: { wifiStatus: { connected: true }, route: 'ble' as RouteId, system: { ip: 'Unknown' } },
      expected: { Status: 'Connected', 'IP Address': 'Unknown', 'Signal Strength': 'Unknown' },
    },
    {
      name: 'nothing',
      facts: { wifiStatus: { rssi: '-60' }, route: 'ble' as RouteId },
      expected: { Status: 'Not connected' },
    },
  ])('reads the network from $name', ({ facts, expected }) => {
    expect(rows(networkRows({ endpoint: null, routeStatus: null, system: null, ...facts }))).toEqual(expected);
  });

  it('shows the firmware record and the clock reading', () => {
    expect(firmwareRows({ version: '2.1.0', build: 'b7', rollback: true })).toEqual([
      { label: 'Version', value: '2.1.0' },
      { label: 'Build', value: 'b7' },
      { label: 'Rollback', value: 'Available', warning: true },
    ]);
    expect(firmwareRows({ rollback: false })).toEqual([]);
    expect(
      rows(clockRows({ unix: 0, iso: '1970-01-01T00:00:00Z', temp_c: 21.44, running: false }, 'Asia/Tokyo') ?? []),
    ).toEqual({
      'Time (Asia/Tokyo)': '1970-01-01  09:00',
      'Time (UTC)': '1970-01-01T00:00:00Z',
      Temperature: '21.4 °C',
      'Clock Running': 'No — battery may be dead',
    });
    expect(clockRows(undefined, 'UTC')).toBeNull();
  });

  it.each([
    { unix: 0, zone: 'UTC', text: '1970-01-01  00:00' },
    { unix: 1_767_225_600, zone: 'America/New_York', text: '2025-12-31  19:00' },
    { unix: 1_767_225_600 + 5 * 3600, zone: 'America/New_York', text: '2026-01-01  00:00' },
    { unix: 90, zone: 'Not/AZone', text: '1970-01-01  00:01' },
  ])('writes $unix in $zone as "$text"', ({ unix, zone, text }) => {
    expect(formatClock(unix, zone)).toBe(text);
  });
});

describe('the firmware rules', () => {
  it.each(OTA_ERRORS.map(([key, text]) => ({ key, text })))('translates $key', ({ key, text }) => {
    expect(otaErrorText(`download failed: ${key}`)).toBe(text);
  });

  it('takes the first key of the table, in table order, and words the rest', () => {
    expect(otaErrorText('busy after timeout')).toBe(otaErrorText('timeout'));
    expect(otaErrorText('disk full')).toBe("The update couldn't be completed (disk full). Please try again.");
    expect(otaErrorText(undefined)).toBe("The update couldn't be completed (unknown). Please try again.");
  });

  it.each([
    { value: '{"ota":"progress","pct":40}', banner: { text: 'Downloading… 40%', error: false } },
    { value: '{"ota":"progress","pct":"40"}', banner: { text: 'progress', error: false } },
    { value: '{"ota":"verifying"}', banner: { text: 'Verifying…', error: false } },
    { value: '{"ota":"complete"}', banner: { text: '✓ Complete — device rebooting', error: false } },
    { value: '{"ota":"error","msg":"no_wifi"}', banner: { text: OTA_ERRORS[0]?.[1], error: true } },
    {
      value: '{"ota":"error"}',
      banner: { text: "The update couldn't be completed (unknown). Please try again.", error: true },
    },
    { value: '{"ota":"Starting update…"}', banner: { text: 'Starting update…', error: false } },
    { value: 'OK: flashing', banner: { text: 'OK: flashing', error: false } },
    { value: '[1]', banner: { text: '[1]', error: false } },
    { value: '', banner: null },
    { value: undefined, banner: null },
  ])('shows $value as $banner', ({ value, banner }) => {
    expect(progressBanner(value as JsonValue | undefined)).toEqual(banner);
  });

  it('reads the variant and the warnings of a build record', () => {
    expect(hardwareVariant({ hw_variant: 'qv4' })).toBe('qv4');
    expect(hardwareVariant({ nvs_hw_variant: 'qv4b', hw_variant: 'qv4' })).toBe('qv4b');
    expect(hardwareVariant({})).toBe('');
    expect(firmwareWarnings({ nvs_hw_variant: 'qv4b', hw_variant: 'qv4', image_state: 'pending_verify' })).toEqual([
      '⚠ Variant mismatch: device identity is qv4b but running image is built for qv4.',
      '⚠ This update has been installed but not yet confirmed. It is marked pending verification — if the device reboots before it confirms, it rolls back to the previous firmware.',
    ]);
    expect(firmwareWarnings({ hw_variant: 'qv4' })).toEqual([]);
  });

  it.each([
    { notes: '...', shown: false },
    { notes: ' . . \n', shown: false },
    { notes: '', shown: false },
    { notes: 'Fixes.', shown: true },
    { notes: null, shown: false },
  ])('shows release notes $notes: $shown', ({ notes, shown }) => {
    expect(notesWorthShowing(notes)).toBe(shown);
  });

  it.each([
    { a: '2.10.0', b: '2.9.9', newer: true },
    { a: 'v1.2.10', b: '1.2.9-beta', newer: true },
    { a: '1.2', b: '1.2.0', newer: false },
    { a: '2.0.0', b: '2.0.0', newer: false },
    { a: 'latest', b: '1.0', newer: false },
    { a: '1.0', b: '', newer: false },
  ])('$a is newer than $b: $newer', ({ a, b, newer }) => {
    expect(isNewerVersion(a, b)).toBe(newer);
  });

  it('compares both ways', () => {
    expect([compareVersions('1.2.9', '1.2.10'), compareVersions('1.2', '1.2.0'), compareVersions('V3', '2.9')]).toEqual(
      [-1, 0, 1],
    );
  });

  it('names the device of the reset dialog', () => {
    expect([resetName({ name: 'Lab', deviceId: ID }), resetName({ name: '', deviceId: ID }), resetName(null)]).toEqual([
      'Lab',
      ID,
      'this device',
    ]);
  });
});

const LATEST: FirmwareLatest = {
  version: '2.1.0',
  url: 'https://fw.example.test/qv4-2.1.0.bin',
  variant: 'qv4',
  sha256: 'ab'.repeat(32),
  size: 1_234_567,
  release_notes: 'Fixes.',
  released_at: null,
};

function rig(route: RouteId = 'ble') {
  const ble = createBleStore(null);
  const data = createDeviceDataStore(null, () => 'UTC');
  let entry: BleDeviceSnapshot = deviceEntry(ID, READY);
  const sent: string[] = [];
  const calls: Array<[string, unknown]> = [];
  const messages: string[] = [];
  const saved: unknown[] = [];
  const logged: string[] = [];
  let reads = 0;
  let storageMark: string | null = null;
  ble.subscribe((s, prev) => {
    if (s.scanMessage !== prev.scanMessage) messages.push(s.scanMessage);
  });
  const answers = {
    send: (text: string): Partial<BleDeviceSnapshot> | Error => ({ lastResponseCommand: text.split(':')[0] ?? null }),
    read: (_n: number): Partial<BleDeviceSnapshot> => ({}),
    otaStatus: [] as Array<JsonValue | Error>,
    bleOta: null as Error | null,
    otaBegin: null as Error | null,
    latest: LATEST as FirmwareLatest | Error,
    reset: null as Error | null,
    storage: '{}' as string | Error,
  };
  const env: FirmwareEnv & DeviceInfoEnv = {
    async send(_id, text) {
      sent.push(text);
      const change = answers.send(text);
      if (change instanceof Error) throw change;
      entry = { ...entry, ...change };
      return scanSnapshot([entry]);
    },
    async refreshSnapshot() {
      reads += 1;
      entry = { ...entry, ...answers.read(reads) };
      const s = scanSnapshot([entry]);
      ble.getState().setScanSnapshot(s);
      return s;
    },
    ble,
    data,
    clock: { now: () => Date.now(), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) },
    log: (...parts) => void logged.push(parts.join(' ')),
    routeOf: () => route,
    async bleOtaBeginUrl(id, fw) {
      calls.push(['ble_ota_begin_url', { id, ...fw }]);
      if (answers.bleOta) throw answers.bleOta;
      return scanSnapshot([entry]);
    },
    async otaBeginUrl(id, url, variant, sha256) {
      calls.push(['otaBeginUrl', { id, url, variant, sha256 }]);
      if (answers.otaBegin) throw answers.otaBegin;
      return { route };
    },
    async otaStatus() {
      calls.push(['otaStatus', null]);
      const next = answers.otaStatus.length > 1 ? answers.otaStatus.shift() : answers.otaStatus[0];
      if (next instanceof Error) throw next;
      return next ?? null;
    },
    async cloudGetFirmwareLatest(variant) {
      calls.push(['cloud_get_firmware_latest', variant]);
      if (answers.latest instanceof Error) throw answers.latest;
      return answers.latest;
    },
    async resetDevice(id) {
      calls.push(['adoption_reset_device', id]);
      if (answers.reset) throw answers.reset;
    },
    saveManagedDevices: (list) => saved.push(list),
    clearRequestMarkers: (id) => calls.push(['clearRequestMarkers', id]),
    requestLanReload: (id) => calls.push(['requestLanReload', id]),
    storageRefresh: { get: () => storageMark, set: (id) => (storageMark = id) },
    async getStorage(id) {
      calls.push(['getStorage', id]);
      if (answers.storage instanceof Error) throw answers.storage;
      return answers.storage;
    },
  };
  const state = createFirmwareState();
  const fw = firmwareActions(env, state);
  const info = deviceInfoActions(env);
  const progress = () => data.getState().otaProgressByDevice[ID];
  return {
    ble,
    data,
    sent,
    calls,
    messages,
    saved,
    logged,
    answers,
    state,
    fw,
    info,
    progress,
    reads: () => reads,
    storageMark: () => storageMark,
  };
}

async function settle(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

describe('checking for an update', () => {
  it.each([
    { answer: LATEST, error: null, message: 'Firmware check complete: latest is v2.1.0' },
    {
      answer: new Error('not_found'),
      error: 'No firmware published for variant qv4',
      message: `Firmware check failed for ${ID}`,
    },
    {
      answer: new Error('HTTP 500 Internal Server Error'),
      error: 'Update check failed: HTTP 500 Internal Server Error',
      message: `Firmware check failed for ${ID}`,
    },
  ])('answered $answer', async ({ answer, error, message }) => {
    const r = rig();
    r.answers.latest = answer;
    r.state.getState().setCheckError('old');
    await r.fw.checkForUpdate(ID, 'qv4');
    expect(r.calls).toEqual([['cloud_get_firmware_latest', 'qv4']]);
    expect(r.state.getState()).toMatchObject({
      checkError: error,
      checking: false,
      latest: answer instanceof Error ? null : LATEST,
    });
    expect(r.messages).toEqual(['Checking for firmware updates (qv4)…', message]);
  });
});

describe('installing an update', () => {
  it('starts it over Bluetooth with the record and re-reads the snapshot ten times', async () => {
    const r = rig('ble');
    r.state.getState().setLatest(LATEST);
    r.data.getState().setOtaProgressByDevice({ [ID]: '{"ota":"complete"}' });
    await r.fw.installUpdate(ID);
    expect(r.calls).toEqual([['ble_ota_begin_url', { id: ID, ...LATEST }]]);
    expect(r.progress()).toBeUndefined();
    expect(r.messages).toEqual([`Starting OTA v2.1.0 on ${ID}…`]);
    await settle(29_000);
    expect(r.reads()).toBe(9);
    await settle(1_000);
    expect(r.reads()).toBe(10);
  });

  it('shows a Bluetooth refusal to the user, as the other routes do', async () => {
    const r = rig('ble');
    r.state.getState().setLatest(LATEST);
    r.answers.bleOta = new Error('v1 OTA_BEGIN_URL failed with result code InvalidArgs');
    await r.fw.installUpdate(ID);
    expect(JSON.parse(r.progress() as string)).toEqual({
      ota: 'error',
      msg: 'v1 OTA_BEGIN_URL failed with result code InvalidArgs',
    });
    expect(r.messages.at(-1)).toBe('OTA failed to start: v1 OTA_BEGIN_URL failed with result code InvalidArgs');
    expect(progressBanner(r.progress())?.text).toBe(
      "The update couldn't be completed (v1 OTA_BEGIN_URL failed with result code InvalidArgs). Please try again.",
    );
  });

  it('does nothing without a latest record', async () => {
    const r = rig('wifi');
    await r.fw.installUpdate(ID);
    expect(r.calls).toEqual([]);
  });

  it('shows a refusal on the network route inside the general sentence', async () => {
    const r = rig('wifi');
    r.state.getState().setLatest({ ...LATEST, variant: '', sha256: '' });
    r.answers.otaBegin = new Error('not available on the demo device');
    await r.fw.installUpdate(ID);
    expect(r.calls).toEqual([['otaBeginUrl', { id: ID, url: LATEST.url, variant: null, sha256: null }]]);
    expect(progressBanner(r.progress())).toEqual({
      text: "The update couldn't be completed (not available on the demo device). Please try again.",
      error: true,
    });
    expect(r.messages.at(-1)).toBe('OTA failed to start: not available on the demo device');
  });

  it('follows the update over the network until the device reboots', async () => {
    const r = rig('wifi');
    r.state.getState().setLatest(LATEST);
    r.answers.otaStatus = [
      { active: true, state: 'downloading', pct: 40 },
      new Error('timed out'),
      new Error('timed out'),
      new Error('timed out'),
    ];
    await r.fw.installUpdate(ID);
    expect(JSON.parse(r.progress() as string)).toEqual({ ota: "Accepted — downloading over the device's WiFi…" });
    expect(r.messages.at(-1)).toBe(`Update accepted by ${ID} — downloading over its WiFi…`);
    await settle(3_000);
    expect(progressBanner(r.progress())?.text).toBe('Downloading… 40%');
    await settle(9_000);
    expect(progressBanner(r.progress())?.text).toBe('✓ Complete — device rebooting');
    await settle(30_000);
    expect(r.calls.filter(([c]) => c === 'otaStatus')).toHaveLength(4);
  });
});

describe('the network poll', () => {
  const polls = (r: ReturnType<typeof rig>) => r.calls.filter(([c]) => c === 'otaStatus').length;

  it.each([
    {
      name: 'contact lost before the update was seen',
      answers: [new Error('a'), new Error('b'), new Error('c')],
      banner: "The update couldn't be completed (lost contact with the device). Please try again.",
      polls: 3,
    },
    {
      name: 'a failure between successes does not count towards three',
      answers: [
        new Error('a'),
        new Error('b'),
        { active: true, state: 'downloading', pct: 10 },
        new Error('c'),
        new Error('d'),
        { active: false },
      ],
      banner: '✓ Complete — device rebooting',
      polls: 6,
    },
    {
      name: 'an error state',
      answers: [{ active: true, state: 'error', msg: 'bad_hash' }],
      banner: OTA_ERRORS[2]?.[1],
      polls: 1,
    },
    {
      name: 'a complete state',
      answers: ['busy', { state: 'complete' }],
      banner: '✓ Complete — device rebooting',
      polls: 2,
    },
    {
      name: 'other state words',
      answers: [{ state: 'verifying' }, { state: 'complete' }],
      banner: '✓ Complete — device rebooting',
      polls: 2,
    },
  ])('$name', async ({ answers, banner, polls: expected }) => {
    const r = rig('wifi');
    r.answers.otaStatus = [...(answers as Array<JsonValue | Error>), new Error('never asked')];
    const done = r.fw.lanPoll(ID);
    await settle(60_000);
    await done;
    expect(progressBanner(r.progress())?.text).toBe(banner);
    expect(polls(r)).toBe(expected);
  });

  it('ends silently after 300 s, keeping the last progress', async () => {
    const r = rig('wifi');
    r.answers.otaStatus = [{ active: true, state: 'downloading', pct: 55 }];
    let ended = false;
    void r.fw.lanPoll(ID).then(() => (ended = true));
    await settle(299_000);
    expect(ended).toBe(false);
    await settle(3_000);
    expect(ended).toBe(true);
    expect(polls(r)).toBe(99);
    expect(progressBanner(r.progress())?.text).toBe('Downloading… 55%');
  });
});

describe('flashing from an address, the clock and storage', () => {
  it('sends OTA_BEGIN over Bluetooth only', async () => {
    const r = rig('ble');
    await r.fw.flashFromUrl(ID, '  https://fw.example.test/x.bin ');
    expect(r.sent).toEqual(['OTA_BEGIN:https://fw.example.test/x.bin']);
    expect(r.messages).toEqual([`Starting OTA on ${ID}…`]);
    const w = rig('wifi');
    await w.fw.flashFromUrl(ID, 'https://x');
    await w.fw.readClock(ID);
    expect(w.sent).toEqual([]);
    expect(w.messages).toEqual(['Firmware / clock actions are only available over Bluetooth.']);
  });

  it('reports a failed OTA_BEGIN in the status line', async () => {
    const r = rig('ble');
    r.answers.send = () => new Error('v1 OTA_BEGIN failed with result code Busy');
    await r.fw.flashFromUrl(ID, 'https://x');
    expect(r.messages.at(-1)).toBe('OTA_BEGIN failed: v1 OTA_BEGIN failed with result code Busy');
    expect(r.reads()).toBe(1);
  });

  it('re-reads every 400 ms until the device is idle, at most 8 s', async () => {
    const r = rig('ble');
    r.answers.send = () => ({ pendingCommand: 'GET_TIME' });
    r.answers.read = (n) => (n === 3 ? { pendingCommand: null, bufferedResponseKind: null } : {});
    const done = r.fw.readClock(ID);
    await settle(2_000);
    await done;
    expect(r.reads()).toBe(3);
    expect(r.messages).toEqual([`Reading clock on ${ID}…`]);

    const stuck = rig('ble');
    stuck.answers.send = () => ({ bufferedResponseKind: 'SET_TIME' });
    const at = Date.now();
    const synced = stuck.fw.syncClock(ID);
    await settle(10_000);
    await synced;
    expect(stuck.sent).toEqual([`SET_TIME:${Math.floor(at / 1000)}`]);
    expect(stuck.reads()).toBe(20);
  });

  it('refreshes storage over Bluetooth with four re-reads, and says why not elsewhere', async () => {
    const r = rig('ble');
    const done = r.info.refreshStorage(ID, null);
    expect(r.storageMark()).toBe(ID);
    await settle(3_000);
    await done;
    expect(r.sent).toEqual(['GET_STORAGE']);
    expect(r.reads()).toBe(4);
    expect(r.storageMark()).toBeNull();
    expect(r.messages).toEqual([
      `Refreshing storage info for ${ID}...`,
      `GET_STORAGE sent to ${ID}. Waiting for storage details.`,
    ]);

    const w = rig('wifi');
    await w.info.refreshStorage(ID, null);
    await r.info.refreshStorage(ID, 'GET_SHOW');
    expect(w.sent).toEqual([]);
    expect(w.messages).toEqual(['Storage info is only available over Bluetooth.']);
    expect(r.sent).toEqual(['GET_STORAGE']);
  });

  it.each<[string, RouteId, boolean, string | null, boolean, boolean]>([
    ['a WiFi controller without a record', 'wifi', true, null, false, true],
    ['a device on the cloud relay', 'cloud', true, null, false, true],
    ['a WiFi controller with a record', 'wifi', true, null, true, false],
    ['a WiFi controller out of reach', 'wifi', false, null, false, false],
    ['a WiFi controller busy with a command', 'wifi', true, 'list_files', false, false],
    ['a Bluetooth device, which has Refresh Storage', 'ble', true, null, false, false],
  ])('reads the storage record itself for %s', (_, route, control, active, stored, reads) => {
    expect(aboutReadsStorage(route, control, active, stored)).toBe(reads);
  });

  it.each<[string, string | Error, string[] | null]>([
    // The demo's record counts bytes, with no kilobyte fields: its usage is unknown.
    ['the demo', JSON.stringify(DEMO_STORAGE), ['Not available', 'Not available']],
    [
      'a WiFi controller',
      JSON.stringify({ sdcard: { total_kb: 4096, used_kb: 1024 }, spiffs: { total_kb: 1024, used_kb: 900 } }),
      ['1.0 MB / 4.0 MB', '900.0 KB / 1.0 MB'],
    ],
    ['a controller that cannot be reached', new Error('TCP :5886 timed out after 10000 ms'), null],
    ['a controller that answers no report', 'not json', null],
  ])('reads and stores the storage record of %s over its route', async (_, answer, usage) => {
    const r = rig('wifi');
    r.answers.storage = answer;
    const info = await r.info.readStorage(ID);
    expect(r.calls).toEqual([['getStorage', ID]]);
    expect(r.sent).toEqual([]);
    const stored = r.data.getState().ambientStorageInfoByDevice[ID];
    expect(info ?? undefined).toEqual(stored);
    expect(stored ? storageCards(stored).map((c) => c.usage ?? 'Not available') : null).toEqual(usage);
    // Nobody asked for the read: a failure is only logged.
    expect(r.messages).toEqual([]);
    expect(r.logged).toEqual(answer instanceof Error ? [`[storage] get_storage failed: ${answer.message}`] : []);
  });

  it('forgets the device records on Refresh so that they are read again', () => {
    const r = rig('ble');
    const d = r.data.getState();
    d.setSystemByDevice({ [ID]: {}, other: {} });
    d.setControllerPayloadByDevice({ [ID]: '{}' });
    d.setBuildInfoByDevice({ [ID]: {} });
    d.setWifiStatusByDevice({ [ID]: {} });
    d.setWifiByDevice({ [ID]: { ssid: 'kept' } });
    r.info.refresh(ID);
    const s = r.data.getState();
    expect([s.systemByDevice, s.controllerPayloadByDevice, s.buildInfoByDevice, s.wifiStatusByDevice]).toEqual([
      { other: {} },
      {},
      {},
      {},
    ]);
    expect(s.wifiByDevice).toEqual({ [ID]: { ssid: 'kept' } });
    expect(r.calls).toEqual([
      ['clearRequestMarkers', ID],
      ['requestLanReload', ID],
    ]);
  });
});

describe('the factory reset', () => {
  it('forgets the device here once it was reset', async () => {
    const r = rig('ble');
    r.ble.getState().setCachedManagedDevices([
      { deviceId: ID, name: 'Lab' },
      { deviceId: 'other', name: 'B' },
    ]);
    r.data.getState().setDeviceShowCache({ [ID]: {}, other: {} });
    expect(await r.fw.factoryReset(ID, 'Lab')).toBe(true);
    expect(r.calls).toEqual([['adoption_reset_device', ID]]);
    expect(r.ble.getState().cachedManagedDevices).toEqual([{ deviceId: 'other', name: 'B' }]);
    expect(r.saved).toEqual([[{ deviceId: 'other', name: 'B' }]]);
    expect(Object.keys(r.data.getState().deviceShowCache)).toEqual(['other']);
    expect(r.messages).toEqual(['Lab was factory reset and removed.']);
  });

  it('keeps everything when the reset fails', async () => {
    const r = rig('ble');
    r.ble.getState().setCachedManagedDevices([{ deviceId: ID, name: 'Lab' }]);
    r.answers.reset = new Error(
      'Connect and pair with the device before resetting it — the reset command must be sent over a secure channel.',
    );
    expect(await r.fw.factoryReset(ID, 'Lab')).toBe(false);
    expect(r.ble.getState().cachedManagedDevices).toHaveLength(1);
    expect(r.saved).toEqual([]);
    expect(r.messages).toEqual([
      'Factory reset failed: Connect and pair with the device before resetting it — the reset command must be sent over a secure channel.',
    ]);
  });
});
