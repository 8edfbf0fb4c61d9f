// The WiFi tab's logic against a scripted device and a fake clock: the reply
// watchers, the form's seeding, the signal words and bars, and the five
// operations with their texts, counts and times.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { BleDeviceSnapshot, JsonObject } from '../../src/bridge/types';
import { createBleStore } from '../../src/stores/ble-store';
import { createDeviceDataStore } from '../../src/stores/device-data-store';
import type { TabEnv } from '../../src/screens/tab-env';
import { INITIAL_WIFI_FORM, wifiFormReducer } from '../../src/screens/wifi/wifi-form';
import {
  createWifiMarks,
  fileWifiReplies,
  signalBars,
  signalWord,
  wifiOperations,
  wifiStatusHint,
  type WifiStatus,
} from '../../src/screens/wifi/wifi-settings';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const ID = 'AA:BB:CC:00:00:07';

/**
 * A device whose answers the test scripts: `onSend` answers each sent text
 * by changing the entry, `onRead` each later snapshot read (counted from 1).
 */
function rig(
  script: {
    onSend?: (text: string, entry: BleDeviceSnapshot) => Partial<BleDeviceSnapshot> | Error;
    onRead?: (read: number, entry: BleDeviceSnapshot) => Partial<BleDeviceSnapshot> | null;
  } = {},
) {
  const ble = createBleStore(null);
  const data = createDeviceDataStore(null, () => 'UTC');
  const marks = createWifiMarks();
  let entry: BleDeviceSnapshot | null = deviceEntry(ID, READY);
  let reads = 0;
  const sent: string[] = [];
  const logs: string[] = [];
  const messages: string[] = [];
  ble.subscribe((s, prev) => {
    if (s.scanMessage !== prev.scanMessage) messages.push(s.scanMessage);
  });
  const env: TabEnv = {
    async send(_deviceId, text) {
      sent.push(text);
      const change = script.onSend?.(text, entry as BleDeviceSnapshot) ?? {
        pendingCommand: null,
        lastResponseCommand: text.split(':')[0] ?? null,
        lastResponsePayload: '',
      };
      if (change instanceof Error) throw change;
      entry = { ...(entry as BleDeviceSnapshot), ...change };
      return scanSnapshot([entry]);
    },
    async refreshSnapshot() {
      reads += 1;
      if (entry && script.onRead) {
        const change = script.onRead(reads, entry);
        entry = change === null ? null : { ...entry, ...change };
      }
      const snapshot = scanSnapshot(entry ? [entry] : []);
      ble.getState().setScanSnapshot(snapshot);
      return snapshot;
    },
    ble,
    data,
    clock: { now: () => Date.now(), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) },
    log: (...parts) => logs.push(parts.map(String).join(' ')),
  };
  const ops = wifiOperations(env, marks);
  return { ble, data, marks, ops, sent, logs, messages, reads: () => reads };
}

/** Runs an operation to its end on the fake clock; answers the clock time it took. */
async function run(op: Promise<void>): Promise<number> {
  const start = Date.now();
  let done = false;
  void op.then(() => (done = true));
  while (!done) await vi.advanceTimersByTimeAsync(100);
  await op;
  return Date.now() - start;
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe('the reply watchers', () => {
  const reply = (id: string, command: string, payload: string) =>
    deviceEntry(id, { lastResponseCommand: command, lastResponsePayload: payload });

  it.each([
    {
      name: 'an array',
      payload: '[{"ssid":"Lab","rssi":-60},{"ssid":""},{"ssid":7}]',
      list: [{ ssid: 'Lab', rssi: -60 }],
    },
    { name: 'an object with networks', payload: '{"networks":[{"ssid":"A"},{"x":1}]}', list: [{ ssid: 'A' }] },
    {
      name: 'an object of networks',
      payload: '{"a":{"ssid":"B","secure":false},"b":{"ssid":"   "},"c":5,"d":[{"ssid":"no"}]}',
      list: [{ ssid: 'B', secure: false }, { ssid: '   ' }],
    },
    {
      name: 'quotes and emoji in names',
      payload: JSON.stringify([{ ssid: 'Bob\'s "Net" 📶' }]),
      list: [{ ssid: 'Bob\'s "Net" 📶' }],
    },
    {
      name: 'a name of 2,000 characters',
      payload: JSON.stringify([{ ssid: 'n'.repeat(2000) }]),
      list: [{ ssid: 'n'.repeat(2000) }],
    },
  ])('files a scan reply that is $name', ({ payload, list }) => {
    const { data } = rig();
    fileWifiReplies(scanSnapshot([reply('d1', 'SCAN_WIFI', payload)]), data);
    expect(data.getState().wifiScanResultsByDevice.d1).toEqual(list);
  });

  it('ignores a scan reply that is not JSON, and JSON of another kind', () => {
    const { data } = rig();
    data.getState().setWifiScanResultsByDevice({ d1: [{ ssid: 'kept' }], d2: [{ ssid: 'kept' }] });
    fileWifiReplies(scanSnapshot([reply('d1', 'SCAN_WIFI', 'scanning...'), reply('d2', 'SCAN_WIFI', '"text"')]), data);
    expect(data.getState().wifiScanResultsByDevice).toEqual({ d1: [{ ssid: 'kept' }], d2: [{ ssid: 'kept' }] });
  });

  it('files the configuration and the status record with its defaults, and tells whose status answered', () => {
    const { data } = rig();
    const answered = fileWifiReplies(
      scanSnapshot([
        reply('d1', 'GET_WIFI', '{"type":"station","ssid":"Lab","tx_power":8}'),
        reply('d2', 'GET_WIFI_STATUS', '{"connected":"true","rssi":"-60","clients":"2","ip":"10.0.0.9"}'),
        reply('d3', 'GET_WIFI_STATUS', '{"connected":true,"mode":"station","ssid":"Lab","rssi":-65,"clients":0}'),
        reply('d4', 'GET_WIFI_STATUS', 'not json'),
        reply('d5', 'GET_WIFI', '[1,2]'),
      ]),
      data,
    );
    const s = data.getState();
    expect(s.wifiByDevice).toEqual({ d1: { type: 'station', ssid: 'Lab', tx_power: 8 } });
    expect(s.wifiStatusByDevice).toEqual({
      d2: { connected: false, mode: 'off', ip: '10.0.0.9' },
      d3: { connected: true, mode: 'station', ssid: 'Lab', rssi: -65, clients: 0 },
    });
    expect(answered).toEqual(['d2', 'd3', 'd4']);
  });

  it('replaces an entry only when its text differs', () => {
    const { data } = rig();
    const snapshot = scanSnapshot([reply('d1', 'GET_WIFI', '{"ssid":"Lab"}')]);
    fileWifiReplies(snapshot, data);
    const first = data.getState().wifiByDevice;
    fileWifiReplies(snapshot, data);
    expect(data.getState().wifiByDevice).toBe(first);
  });
});

describe('the form', () => {
  const filled = { ...INITIAL_WIFI_FORM, ssid: 'old', password: 'old', apSsid: 'oldap', apPassword: 'secret' };
  it.each([
    {
      info: { type: 'ap', ssid: 'Qorvi-AP', password: 'pw' },
      form: { ...filled, mode: 'ap', ssid: 'Qorvi-AP', password: 'pw', apSsid: 'Qorvi-AP', apPassword: '' },
    },
    {
      info: { type: 'station', ssid: 'Lab', password: 'pw' },
      form: { ...filled, mode: 'station', ssid: 'Lab', password: 'pw' },
    },
    { info: { type: 'mesh', ssid: 'M' }, form: { ...filled, ssid: 'M', password: '' } },
    { info: {}, form: { ...filled, ssid: '', password: '' } },
  ])('seeds from $info', ({ info, form }) => {
    const start = { ...filled, mode: 'station' as const };
    expect(wifiFormReducer(start, { type: 'seedFromInfo', info: info as JsonObject })).toEqual(form);
  });

  it('keeps each field to its own action', () => {
    let f = wifiFormReducer(INITIAL_WIFI_FORM, { type: 'setApPassword', value: 'x' });
    f = wifiFormReducer(f, { type: 'togglePasswordVisible' });
    expect(f).toEqual({ ...INITIAL_WIFI_FORM, apPassword: 'x', passwordVisible: true });
  });
});

describe('the signal', () => {
  it.each([
    { rssi: -60, word: 'Excellent', bars: 4 },
    { rssi: -65, word: 'Good', bars: 3 },
    { rssi: -70, word: 'Good', bars: 3 },
    { rssi: -80, word: 'Fair', bars: 2 },
    { rssi: -81, word: 'Weak', bars: 1 },
  ])('$rssi dBm reads "$word" and shows $bars bars', ({ rssi, word, bars }) => {
    expect(signalWord(rssi)).toBe(word);
    expect(signalBars(rssi)).toBe(bars);
  });

  it('shows no bars without a signal', () => {
    expect(signalBars(undefined)).toBe(0);
    expect(signalBars(Number.NaN)).toBe(0);
  });
});

describe('scanning', () => {
  const pendingScan = (text: string) =>
    text === 'SCAN_WIFI'
      ? { pendingCommand: 'SCAN_WIFI', lastResponseCommand: 'GET_WIFI', lastResponsePayload: '{}' }
      : {};

  it('shows a reply that arrives on the third snapshot read', async () => {
    const { ops, data, messages, reads, marks } = rig({
      onSend: pendingScan,
      onRead: (n) =>
        n === 3
          ? {
              pendingCommand: null,
              lastResponseCommand: 'SCAN_WIFI',
              lastResponsePayload: '[{"ssid":"Lab","rssi":-65,"secure":true,"ch":6},{"ssid":""}]',
            }
          : {},
    });
    const took = await run(ops.handleScanWifi(ID));
    expect(reads()).toBe(3);
    expect(took).toBeGreaterThanOrEqual(900);
    expect(data.getState().wifiScanResultsByDevice[ID]).toEqual([{ ssid: 'Lab', rssi: -65, secure: true }]);
    expect(messages).toEqual([`Scanning for WiFi networks on ${ID}…`, 'WiFi scan complete — 1 network found.']);
    expect(marks.getState().scanningWifiDeviceId).toBeNull();
  });

  it('gives up after ten reads', async () => {
    const { ops, messages, reads, data } = rig({ onSend: pendingScan });
    await run(ops.handleScanWifi(ID));
    expect(reads()).toBe(10);
    expect(messages.at(-1)).toBe('Scan timed out — no results received.');
    expect(data.getState().wifiScanResultsByDevice[ID]).toBeUndefined();
  });

  it.each([
    { payload: '[{"ssid":"A"},{"ssid":"B"}]', text: 'WiFi scan complete — 2 networks found.' },
    { payload: '[]', text: 'WiFi scan complete — no networks found.' },
  ])('counts the networks of $payload', async ({ payload, text }) => {
    const { ops, messages } = rig({
      onSend: () => ({ lastResponseCommand: 'SCAN_WIFI', lastResponsePayload: payload }),
    });
    await run(ops.handleScanWifi(ID));
    expect(messages.at(-1)).toBe(text);
  });

  it('logs a reply that is not JSON and counts it as no result', async () => {
    const { ops, logs, messages } = rig({
      onSend: () => ({ lastResponseCommand: 'SCAN_WIFI', lastResponsePayload: 'busy' }),
    });
    await run(ops.handleScanWifi(ID));
    expect(logs.filter((l) => l === 'SCAN_WIFI payload was not valid JSON')).toHaveLength(11);
    expect(messages.at(-1)).toBe('Scan timed out — no results received.');
  });

  it('reports a failed send', async () => {
    const { ops, messages, reads } = rig({
      onSend: () => new Error('v1 SCAN_WIFI timed out waiting for device response'),
    });
    await run(ops.handleScanWifi(ID));
    expect(reads()).toBe(1);
    expect(messages.at(-1)).toBe('SCAN_WIFI failed: v1 SCAN_WIFI timed out waiting for device response');
  });
});

describe('joining a network', () => {
  const statusReplies = (...payloads: string[]) => {
    let polls = 0;
    return (text: string): Partial<BleDeviceSnapshot> => {
      if (text !== 'GET_WIFI_STATUS') return { lastResponseCommand: 'SET_WIFI', lastResponsePayload: '' };
      const payload = payloads[Math.min(polls++, payloads.length - 1)] as string;
      return { lastResponseCommand: 'GET_WIFI_STATUS', lastResponsePayload: payload };
    };
  };

  it('says connected once the second poll says so, with the countdown before each poll', async () => {
    const { ops, sent, messages, data } = rig({
      onSend: statusReplies('{"connected":false}', '{"connected":true,"ip":"10.0.0.9","ssid":"Lab"}'),
    });
    data.getState().setWifiByDevice({ [ID]: { type: 'ap', ssid: 'Old', hostname: 'q1' } });
    data.getState().setWifiConnectResultByDevice({ [ID]: { status: 'failed' } });
    const took = await run(ops.handleSaveStationWifi(ID, { ssid: '  Lab  ', password: ' p"w 🔑' }));
    const config = { type: 'station', ssid: 'Lab', hostname: 'q1', password: ' p"w 🔑', enabled: true };
    expect(sent).toEqual([`SET_WIFI:${JSON.stringify(config)}`, 'GET_WIFI_STATUS', 'GET_WIFI_STATUS']);
    expect(messages).toEqual([
      'Connecting to "Lab"…',
      'Connecting to "Lab"… (25s)',
      'Connecting to "Lab"… (24s)',
      'Connected to "Lab" — IP: 10.0.0.9.',
    ]);
    expect(took).toBe(3_000);
    expect(data.getState().wifiByDevice[ID]).toEqual(config);
    expect(data.getState().wifiConnectResultByDevice[ID]).toEqual({ status: 'connected', ip: '10.0.0.9' });
  });

  it('says it could not connect when the device never does within 25 s', async () => {
    const { ops, sent, messages, data, marks } = rig({ onSend: statusReplies('{"connected":false}') });
    const took = await run(ops.handleSaveStationWifi(ID, { ssid: 'Lab', password: '' }));
    expect(took).toBeGreaterThanOrEqual(25_000);
    expect(took).toBeLessThan(27_000);
    expect(sent.filter((t) => t === 'GET_WIFI_STATUS')).toHaveLength(17);
    expect(messages.at(-1)).toBe(
      'Couldn\'t connect to "Lab". Check the password is correct and that the network is in range, then try again.',
    );
    expect(messages.at(-2)).toBe('Connecting to "Lab"… (1s)');
    expect(data.getState().wifiConnectResultByDevice[ID]).toEqual({ status: 'failed' });
    expect(marks.getState().savingWifiDeviceId).toBeNull();
  });

  it('refuses a blank SSID before anything is sent', async () => {
    const { ops, sent, messages } = rig();
    await run(ops.handleSaveStationWifi(ID, { ssid: '   ', password: 'x' }));
    await run(ops.handleSaveApWifi(ID, { ssid: '', password: 'x' }));
    expect(sent).toEqual([]);
    expect(messages).toEqual(['Please enter an SSID.', 'Please enter an SSID for the access point.']);
  });

  it('keeps the stored configuration when SET_WIFI fails', async () => {
    const { ops, messages, data } = rig({ onSend: () => new Error('Device AA is not ready') });
    data.getState().setWifiByDevice({ [ID]: { ssid: 'Old' } });
    await run(ops.handleSaveStationWifi(ID, { ssid: 'Lab', password: 'pw' }));
    expect(messages.at(-1)).toBe('Couldn\'t connect to "Lab": Device AA is not ready');
    expect(data.getState().wifiByDevice[ID]).toEqual({ ssid: 'Old' });
  });
});

describe('the access point, the switch and the status', () => {
  it('starts an access point once nothing is pending, then refreshes the status unawaited', async () => {
    const { ops, sent, messages, data } = rig({
      onSend: (text) =>
        text.startsWith('SET_WIFI') ? { pendingCommand: 'SET_WIFI' } : { pendingCommand: 'GET_WIFI_STATUS' },
      onRead: (n) => (n === 2 ? { pendingCommand: null } : {}),
    });
    const op = ops.handleSaveApWifi(ID, { ssid: 'Qorvi-AP', password: '' });
    await vi.advanceTimersByTimeAsync(1_000);
    await op;
    expect(sent).toEqual([
      `SET_WIFI:${JSON.stringify({ type: 'ap', ssid: 'Qorvi-AP', password: '', enabled: true })}`,
      'GET_WIFI_STATUS',
    ]);
    expect(messages).toEqual([
      'Starting access point "Qorvi-AP"…',
      'SET_WIFI (AP) sent — waiting for confirmation…',
      'Access point "Qorvi-AP" started.',
      `Getting WiFi status from ${ID}…`,
    ]);
    expect(data.getState().wifiByDevice[ID]).toEqual({ type: 'ap', ssid: 'Qorvi-AP', password: '', enabled: true });
  });

  it.each<{ config: JsonObject; enabled: boolean; text: string; first: string }>([
    { config: { ssid: 'Lab' }, enabled: false, text: `WiFi disabled on ${ID}.`, first: `Disabling WiFi on ${ID}…` },
    {
      config: { ssid: 'Lab', enabled: false },
      enabled: true,
      text: `WiFi enabled on ${ID}.`,
      first: `Enabling WiFi on ${ID}…`,
    },
  ])('switches $config to enabled $enabled', async ({ config, enabled, text, first }) => {
    const { ops, sent, messages, data } = rig();
    data.getState().setWifiByDevice({ [ID]: config });
    await run(ops.handleToggleWifiEnabled(ID));
    expect(sent).toEqual([`SET_WIFI:${JSON.stringify({ ...config, enabled })}`]);
    expect(messages).toEqual([first, text]);
    expect(data.getState().wifiByDevice[ID]).toEqual({ ...config, enabled });
  });

  it('leaves the switch as it was when the device refuses', async () => {
    const { ops, messages, data } = rig({ onSend: () => new Error('refused') });
    data.getState().setWifiByDevice({ [ID]: { ssid: 'Lab' } });
    await run(ops.handleToggleWifiEnabled(ID));
    expect(messages.at(-1)).toBe('WiFi toggle failed: refused');
    expect(data.getState().wifiByDevice[ID]).toEqual({ ssid: 'Lab' });
  });

  const couldNot = `Could not read the WiFi status from ${ID}.`;
  const pendingStatus = () => ({ pendingCommand: 'GET_WIFI_STATUS' });
  const status = { pendingCommand: null, lastResponseCommand: 'GET_WIFI_STATUS' };
  const other = { pendingCommand: null, lastResponseCommand: 'GET_TIME' };
  it.each([
    { name: 'answered', onRead: (n: number) => (n === 2 ? status : {}), reads: 2, last: 'WiFi status updated.' },
    {
      name: 'answered within the send',
      onSend: () => status,
      onRead: () => ({}),
      reads: 0,
      last: 'WiFi status updated.',
    },
    {
      name: 'another command answered last, to the end',
      onRead: (n: number) => (n === 1 ? other : {}),
      reads: 20,
      last: couldNot,
    },
    {
      name: 'another command answered within the send',
      onSend: () => other,
      onRead: () => ({}),
      reads: 20,
      last: couldNot,
    },
    {
      name: 'another command answered, then the status',
      onRead: (n: number) => (n === 1 ? other : n === 4 ? status : {}),
      reads: 4,
      last: 'WiFi status updated.',
    },
    { name: 'never answered', onRead: () => ({}), reads: 20, last: couldNot },
    { name: 'gone', onRead: () => null, reads: 1, last: couldNot },
  ])('refreshes the status: $name', async ({ onSend = pendingStatus, onRead, reads: expected, last }) => {
    const { ops, messages, reads, marks } = rig({ onSend, onRead });
    const op = ops.handleGetWifiStatus(ID);
    expect(marks.getState().gettingWifiStatusDeviceId).toBe(ID);
    await run(op);
    expect(reads()).toBe(expected);
    expect(messages).toEqual([`Getting WiFi status from ${ID}…`, last]);
    expect(marks.getState().gettingWifiStatusDeviceId).toBeNull();
    expect(marks.getState().unreadWifiStatusDeviceId).toBe(last === couldNot ? ID : null);
  });

  it('says on the card that the status could not be read, until a status comes or the next read starts', async () => {
    let answer = false;
    const { ops, marks } = rig({
      onSend: () => (answer ? status : new Error('v1 GET_WIFI_STATUS timed out waiting for device response')),
    });
    const card = (shown: WifiStatus | null = null) => {
      const m = marks.getState();
      return wifiStatusHint(m.gettingWifiStatusDeviceId === ID, shown, m.unreadWifiStatusDeviceId === ID);
    };
    expect(card()).toBe('Click "Refresh Status" to see current WiFi state.');
    await run(ops.handleGetWifiStatus(ID));
    expect(card()).toBe('The WiFi status could not be read.');
    expect(card({ connected: false, mode: 'off' })).toBeNull();
    answer = true;
    const op = ops.handleGetWifiStatus(ID);
    expect(card()).toBe('Fetching WiFi status…');
    await run(op);
    expect(card()).toBe('Click "Refresh Status" to see current WiFi state.');
  });
});
