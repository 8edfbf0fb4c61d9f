import { afterEach, describe, expect, it, vi } from 'vitest';

import type { BleServiceStatus } from '../../src/bridge/types';
import {
  adoptStep,
  cardView,
  createAutoConnect,
  deviceCards,
  firmwareDownloadError,
  networkScanMessage,
  pairDialogFor,
  pairingInstructionFor,
  probeFailure,
  routeMenu,
  STORE_FULL_TEXT,
} from '../../src/screens/devices/device-manager';
import { deviceEntry as entry, scanSnapshot as snap } from './snapshots';

afterEach(() => vi.useRealTimers());

describe('the cards', () => {
  it('list the managed devices in order with their live names, then the nearby devices not managed', () => {
    const cards = deviceCards(
      [
        { deviceId: 'M1', name: 'Cached' },
        { deviceId: 'M2', name: 'Two' },
      ],
      snap([
        entry('N1', { status: 'adopt', name: 'New', isAdoptionProtocol: true }),
        entry('M1', { name: 'Live', connectionState: 'connected' }),
      ]),
    );
    expect(cards.map((c) => [c.deviceId, c.name, c.connectionState, c.managed])).toEqual([
      ['M1', 'Live', 'connected', true],
      ['M2', 'Two', 'disconnected', true],
      ['N1', 'New', 'disconnected', false],
    ]);
  });

  const card = (
    managed: boolean,
    state: 'connected' | 'connecting' | 'disconnected',
    live: boolean,
    adoption = false,
  ) => ({
    deviceId: 'D',
    name: 'Dee',
    connectionState: state,
    managed,
    isAdoptionProtocol: adoption,
    entry: live ? entry('D', { connectionState: state }) : null,
  });

  it.each([
    ['managed and connected', card(true, 'connected', true), 'Paired', 'Connected', 'open'],
    ['managed, nearby', card(true, 'disconnected', true), 'Managed', 'Available', null],
    ['managed, connecting', card(true, 'connecting', true), 'Managed', 'Connecting...', null],
    ['managed, away', card(true, 'disconnected', false), 'Managed', 'Offline', null],
    ['to adopt', card(false, 'disconnected', true, true), 'Adopt', 'Ready to adopt', 'add'],
    ['an old device', card(false, 'disconnected', true, false), 'Adopt', 'Ready to adopt', 'legacy'],
  ])('a device %s', (_, c, tag, text, action) => {
    const view = cardView(c, {}, {}, { D: -60 });
    expect([view.tag.text, view.connectionText, view.action]).toEqual([tag, text, action]);
  });

  it.each([
    [
      { health: 'connected', detail: 'LAN 127.0.0.5', signal: -52 },
      'Connected via WiFi',
      { rssi: -52, kind: 'wifi', transport: 'WiFi' },
    ],
    [{ health: 'validating', detail: null }, 'Validating…', null],
    [{ health: 'validating', detail: 'Checking…' }, 'Checking…', null],
    [{ health: 'error', detail: null }, 'Connection error', null],
    [{ health: 'error', detail: 'Not found on network' }, 'Not found on network', null],
    [{ health: 'unavailable', detail: 'x' }, 'Not available yet', null],
    [undefined, 'Not validated', null],
  ])('a WiFi device with status %j shows the chip %s', (status, chip, signal) => {
    const view = cardView(card(true, 'disconnected', false), { D: 'wifi' }, status ? { D: status as never } : {}, {});
    expect(view.chip.text).toBe(chip);
    expect(view.signal).toEqual(signal);
  });

  it('offers the enabled routes only, marking the current one', () => {
    expect(routeMenu('wifi').map((r) => r.text)).toEqual(['○ Bluetooth', '● WiFi']);
  });
});

describe('pairing instructions', () => {
  it.each([
    ['qorvi-v2-esp32s3-secure', 'Hold Record + Output 1 on the keypad together for 5 seconds.', null],
    ['qorvi-tessid-esp32s3', 'Hold Record + Output 1 on the keypad together for 5 seconds.', null],
    [
      'qorvi-lumkin-mp3',
      'Hold Record + Output 1 together for 5 seconds. On some Lumkin controllers that button is labelled "Trigger" rather than "Output".',
      null,
    ],
    [
      'qorvi-v2-esp32s3-brivo',
      'Hold the reset button for 5 seconds — until the light turns magenta, then let go.',
      "Don't hold it for 30 seconds — that's a full factory reset and will erase the device's settings.",
    ],
    [
      null,
      'Put the device into pairing mode — on most models, hold Record and Output 1 together for 5 seconds. That button is labelled "Trigger" on some controllers.',
      null,
    ],
    [
      'toString',
      'Put the device into pairing mode — on most models, hold Record and Output 1 together for 5 seconds. That button is labelled "Trigger" on some controllers.',
      null,
    ],
  ])('for %s', (variant, instruction, caution) => {
    expect(pairingInstructionFor(variant)).toEqual({ instruction, caution });
  });

  it('takes the variant from the model, else from the name', () => {
    expect(pairDialogFor('D', 'Porch', 'QV Vask 4').variant).toBe('qorvi-v2-esp32s3-secure');
    expect(pairDialogFor('D', 'Brivo porch', '').variant).toBe('qorvi-v2-esp32s3-brivo');
    expect(pairDialogFor('D', 'Porch', null).variant).toBeNull();
  });
});

describe('adoption outcomes', () => {
  const dialog = { deviceId: 'D', name: 'Lumkin hall', variant: 'qorvi-lumkin-mp3', busy: true, error: null };

  it.each([
    [
      'a firmware too old',
      'FIRMWARE_UPDATE_REQUIRED:  pairing generation 2 ',
      { sdCard: { deviceName: 'Lumkin hall', variant: 'qorvi-lumkin-mp3', reason: 'pairing generation 2' } },
    ],
    ['an application too old', 'APP_UPDATE_REQUIRED: generation 4', { cardError: 'generation 4' }],
    [
      'any other failure',
      `Peripheral not found: ${'x'.repeat(300)}`,
      { cardError: `Peripheral not found: ${'x'.repeat(300)}` },
    ],
  ])('a probe failing with %s', (_, error, want) => {
    expect(probeFailure(error, 'Lumkin hall')).toEqual(want);
  });

  it.each([
    ['enrolled', { outcome: { kind: 'enrolled', slot: 2, serial: 'S' } }, { kind: 'enrolled' }],
    [
      'not pairable, with a variant',
      { outcome: { kind: 'notPairable', serial: 'S', variant: 'brivo' } },
      { kind: 'retry', dialog: { ...dialog, busy: false, variant: 'qorvi-v2-esp32s3-brivo' } },
    ],
    [
      'not pairable, without one',
      { outcome: { kind: 'notPairable', serial: 'S', variant: null } },
      { kind: 'retry', dialog: { ...dialog, busy: false } },
    ],
    [
      'store full',
      { outcome: { kind: 'storeFull', serial: 'S' } },
      { kind: 'retry', dialog: { ...dialog, busy: false, error: STORE_FULL_TEXT } },
    ],
    [
      'an unknown kind',
      { outcome: { kind: 'weird' } },
      { kind: 'retry', dialog: { ...dialog, busy: false, error: STORE_FULL_TEXT } },
    ],
    [
      'firmware too old',
      { error: 'FIRMWARE_UPDATE_REQUIRED: old' },
      { kind: 'sdCard', sdCard: { deviceName: 'Lumkin hall', variant: 'qorvi-lumkin-mp3', reason: 'old' } },
    ],
    [
      'application too old',
      { error: 'APP_UPDATE_REQUIRED: v4' },
      { kind: 'retry', dialog: { ...dialog, busy: false, error: 'v4' } },
    ],
    [
      'a failure',
      { error: 'adopt: timed out' },
      { kind: 'retry', dialog: { ...dialog, busy: false, error: 'adopt: timed out' } },
    ],
  ])('%s', (_, answer, want) => {
    expect(adoptStep(dialog, answer as never)).toEqual(want);
  });
});

describe('messages', () => {
  const names = (id: string) => ({ A: 'Alpha' })[id] ?? id;
  it.each([
    [{ onNetwork: 0, promoted: [], failed: [], busy: true, browseError: null }, 'A network scan is already running.'],
    [
      { onNetwork: 0, promoted: [], failed: [], busy: false, browseError: 'No Qorvi devices answered on the network.' },
      'WiFi: No Qorvi devices answered on the network.',
    ],
    [
      { onNetwork: 2, promoted: [], failed: [], busy: false, browseError: null },
      'WiFi: 2 device(s) on the network · nothing to change',
    ],
    [
      {
        onNetwork: 3,
        promoted: ['A', 'B'],
        failed: [
          { deviceId: 'A', detail: 'Not found on network' },
          { deviceId: 'Z', detail: 'error' },
        ],
        busy: false,
        browseError: null,
      },
      'WiFi: 3 device(s) on the network · 2 switched to WiFi · Alpha: Not found on network · Z: error',
    ],
  ])('the network scan %j', (result, want) => {
    expect(networkScanMessage(result, names)).toBe(want);
  });

  it.each([
    ['not_found', 'No firmware has been published for this model yet.'],
    ['HTTP 500 Internal Server Error', "Couldn't download the firmware: HTTP 500 Internal Server Error"],
  ])('the firmware download failing with %s', (error, want) => {
    expect(firmwareDownloadError(error)).toBe(want);
  });
});

describe('auto-connect', () => {
  function setup(connect: (id: string) => Promise<BleServiceStatus>) {
    vi.useFakeTimers({ now: 0 });
    const log: string[] = [];
    const errors: Record<string, string | null> = {};
    const calls: string[] = [];
    const auto = createAutoConnect({
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      connect: (id) => {
        calls.push(id);
        return connect(id);
      },
      storeSnapshot: () => {},
      message: (t) => log.push(t),
      showCardError: (id, t) => (errors[id] = t),
    });
    return { auto, log, errors, calls };
  }
  const managed = [
    { deviceId: 'A', name: 'Alpha' },
    { deviceId: 'B', name: '' },
    { deviceId: 'L', name: 'Locked' },
    { deviceId: 'O', name: 'Open' },
  ];
  const nearby = snap([entry('A'), entry('B', { connectionState: 'connected' }), entry('L'), entry('O')], {
    pinRequiredDeviceIds: ['L'],
  });

  it('connects each disconnected device at most once in 5 s, never the open or a locked one', async () => {
    const s = setup(async () => snap([]));
    s.auto.update(managed, nearby, 'O');
    await vi.advanceTimersByTimeAsync(0);
    s.auto.update(managed, nearby, 'O');
    await vi.advanceTimersByTimeAsync(4_999);
    s.auto.update(managed, nearby, 'O');
    expect(s.calls).toEqual(['A']);
    await vi.advanceTimersByTimeAsync(1);
    s.auto.update(managed, nearby, 'O');
    expect(s.calls).toEqual(['A', 'A']);
    expect(s.log.slice(0, 2)).toEqual(['Connecting to Alpha…', 'Connected to Alpha.']);
  });

  it('shows a failure on the card only after 10 s, and a later success clears it', async () => {
    let fail = true;
    const s = setup(async () => {
      if (fail) throw 'Unable to connect to device: out of range';
      return snap([]);
    });
    s.auto.update(managed, nearby, null);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.log).toContain('Connection to Alpha failed.');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(s.errors.A).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(s.errors.A).toBe('Unable to connect to device: out of range');
    fail = false;
    s.auto.update(managed, nearby, null);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.errors.A).toBeNull();
  });
});
