import { describe, expect, it } from 'vitest';

import type { BleServiceStatus, JsonObject } from '../../src/bridge/types';
import { DmxController } from '../../src/screens/manual-testing/dmx';
import {
  LED_ROUTE_REFUSAL,
  LedStripController,
  hexToRgb,
  ledStateFromPayload,
  ledStateLabel,
} from '../../src/screens/manual-testing/led-strip';
import { deviceEntry, READY, scanSnapshot } from './snapshots';

const DEVICE = 'dev-1';

/** A promise the test settles by hand. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

const reply = (command: string, payload: string) =>
  scanSnapshot([deviceEntry(DEVICE, { ...READY, lastResponseCommand: command, lastResponsePayload: payload })]);

/** A recording fake of everything the sub-tabs reach: device texts, the fill, the status line. */
function rig(opts: { ble?: boolean; fail?: (text: string) => boolean; hold?: boolean } = {}) {
  const sent: string[] = [];
  const led: JsonObject[] = [];
  const messages: string[] = [];
  const exclusive: Array<string | null> = [];
  const held: Array<ReturnType<typeof deferred<BleServiceStatus>>> = [];
  let refreshes = 0;
  let snapshot: BleServiceStatus = scanSnapshot([deviceEntry(DEVICE, READY)]);
  let fillResult: () => Promise<unknown> = async () => ({ route: 'ble', snapshot });
  const common = {
    deviceId: () => DEVICE,
    canControl: () => true,
    isBle: () => opts.ble ?? true,
    sendDeviceText: (_id: string, text: string) => {
      sent.push(text);
      if (opts.fail?.(text)) return Promise.reject(new Error('link lost'));
      if (opts.hold) {
        const d = deferred<BleServiceStatus>();
        held.push(d);
        return d.promise;
      }
      return Promise.resolve(snapshot);
    },
    setScanSnapshot: (s: BleServiceStatus) => {
      snapshot = s;
      ledCtl.onSnapshot(s);
    },
    refreshSnapshot: async () => {
      refreshes++;
      return snapshot;
    },
    setScanMessage: (t: string) => messages.push(t),
  };
  const ledCtl = new LedStripController({
    ...common,
    setLed: (args) => {
      led.push(args);
      exclusive.push(`during: ${String(exclusiveNow)}`);
      return fillResult();
    },
    setExclusive: (id) => {
      exclusiveNow = id;
      exclusive.push(id);
    },
  });
  let exclusiveNow: string | null = null;
  const dmx = new DmxController(common);
  return {
    led: ledCtl,
    dmx,
    sent,
    ledCalls: led,
    messages,
    exclusive,
    held,
    refreshes: () => refreshes,
    setFill: (f: () => Promise<unknown>) => (fillResult = f),
    answer: (s: BleServiceStatus) => (snapshot = s),
  };
}

describe('the LED strip state from a device answer', () => {
  it.each([
    ['an empty object takes every default', '{}', { state: 0, pattern: 0, speed: 1, count: 0, max: 300 }],
    [
      'a full solid answer',
      '{"state":1,"pattern":3,"speed":1.5,"count":60,"max":144,"source":"solid","color":[0,128,128]}',
      { state: 1, pattern: 3, speed: 1.5, count: 60, max: 144, source: 'solid', solidColor: [0, 128, 128] },
    ],
    ['max 0 reads 300', '{"max":0}', { state: 0, pattern: 0, speed: 1, count: 0, max: 300 }],
    ['a negative max reads 300', '{"max":-5}', { state: 0, pattern: 0, speed: 1, count: 0, max: 300 }],
    ['an unknown source is dropped', '{"source":"video"}', { state: 0, pattern: 0, speed: 1, count: 0, max: 300 }],
    [
      'a short colour is no colour',
      '{"source":"solid","color":[1,2]}',
      { state: 0, pattern: 0, speed: 1, count: 0, max: 300, source: 'solid' },
    ],
    [
      'a colour holding text is no colour',
      '{"source":"solid","color":[1,"2",3]}',
      { state: 0, pattern: 0, speed: 1, count: 0, max: 300, source: 'solid' },
    ],
    [
      'a longer colour gives its first three',
      '{"source":"solid","color":[9,8,7,6]}',
      { state: 0, pattern: 0, speed: 1, count: 0, max: 300, source: 'solid', solidColor: [9, 8, 7] },
    ],
  ])('%s', (_name, payload, expected) => {
    expect(ledStateFromPayload(payload)).toEqual(expected);
  });

  it.each(['[1,2,3]', '"on"', '42', 'null', '', 'not json'])('%j is not an LED state', (payload) => {
    expect(ledStateFromPayload(payload)).toBeNull();
  });

  it('names an unknown state "—" and a loading one "Loading…"', () => {
    expect(ledStateLabel(ledStateFromPayload('{"state":9}'), false)).toBe('—');
    expect(ledStateLabel(ledStateFromPayload('{"state":2}'), false)).toBe('Random');
    expect(ledStateLabel(null, true)).toBe('Loading…');
  });

  it('reads "#rrggbb" colours', () => {
    expect(hexToRgb('#00ff80')).toEqual([0, 255, 128]);
    expect(hexToRgb('#FF0000')).toEqual([255, 0, 0]);
    expect(hexToRgb('red')).toEqual([0, 0, 0]);
  });
});

describe('the LED strip controls', () => {
  it.each<[string, (c: LedStripController) => Promise<unknown>, string[]]>([
    ['state Random', (c) => c.handleLedSetState(2), ['LED_SET_STATE:{"state":2}']],
    ['pattern 4', (c) => c.handleLedSetPattern(4), ['LED_SET_PATTERN:{"pattern":4}']],
    ['slower, then a read', (c) => c.handleLedSpeedSlower(), ['LED_SPEED:{"direction":"slower"}', 'GET_LED_STATE']],
    ['faster, then a read', (c) => c.handleLedSpeedFaster(), ['LED_SPEED:{"direction":"faster"}', 'GET_LED_STATE']],
    ['a read', (c) => c.handleGetLedState(), ['GET_LED_STATE']],
    [
      'a pixel with its colour',
      async (c) => {
        c.setPixelIndex('7');
        c.setPixelR(10);
        c.setPixelG('300');
        c.setPixelB('-4');
        return c.handleLedSetPixel();
      },
      ['LED_SET_PIXEL:{"index":7,"r":10,"g":255,"b":0}'],
    ],
  ])('%s', async (_name, act, texts) => {
    const r = rig();
    await act(r.led);
    expect(r.sent).toEqual(texts);
    expect(r.messages).toEqual([]);
  });

  it('keeps the pixel within a strip of 60 and within 0..143 while the length is unknown', async () => {
    const r = rig();
    r.led.setPixelIndex('500');
    expect(r.led.snapshot.pixelIndex).toBe(143);
    for (const [typed, kept] of [
      ['-1', 0],
      ['12.5', 13],
      ['1e3', 143],
      ['', 143],
      ['x', 143],
    ] as const) {
      r.led.setPixelIndex(typed);
      expect(r.led.snapshot.pixelIndex).toBe(kept);
    }
    r.answer(reply('GET_LED_STATE', '{"count":60}'));
    await r.led.handleGetLedState();
    r.led.setPixelIndex('70');
    await r.led.handleLedSetPixel();
    expect(r.sent.at(-1)).toBe('LED_SET_PIXEL:{"index":59,"r":255,"g":255,"b":255}');
    expect(r.led.snapshot.ledState?.state).toBe(1);
  });

  it('sends a strip length within the device maximum, stores it and reads again', async () => {
    const r = rig();
    r.answer(reply('GET_LED_STATE', '{"count":60,"max":300}'));
    await r.led.handleGetLedState();
    expect(r.led.snapshot.countInput).toBe(60);
    r.led.setCountInput('500');
    await r.led.handleLedSetCount();
    expect(r.sent.slice(1)).toEqual(['LED_SET_COUNT:{"count":300}', 'GET_LED_STATE']);
  });

  it('takes a state answer once, leaving a typed length alone on later polls of the same answer', async () => {
    const r = rig();
    const answer = reply('GET_LED_STATE', '{"state":1,"count":60,"source":"solid","color":[1,2,3]}');
    r.answer(answer);
    await r.led.handleGetLedState();
    expect(r.led.snapshot).toMatchObject({ ledLoading: false, countInput: 60, ledState: { solidColor: [1, 2, 3] } });
    r.led.setCountInput('90');
    r.led.onSnapshot(answer);
    expect(r.led.snapshot.countInput).toBe(90);
  });

  it('fills with a swatch or the custom colour, holding the link while it runs', async () => {
    const r = rig();
    r.led.setSolidPickerColor('#00ff80');
    await r.led.handleLedFillPickerColor();
    expect(r.ledCalls).toEqual([{ source: 'solid', color: [0, 255, 128] }]);
    expect(r.exclusive).toEqual([DEVICE, `during: ${DEVICE}`, null]);
    expect(r.messages).toEqual(['Filled strip with rgb(0,255,128).']);
    expect(r.led.snapshot).toMatchObject({ ledFilling: false, ledState: { state: 1 } });
    expect(r.refreshes()).toBe(1);
  });

  it('clears both marks and re-reads the snapshot after a failed fill', async () => {
    const r = rig();
    r.setFill(() => Promise.reject(new Error('set_led is not supported over the cloud.')));
    await r.led.handleLedFillColor(0, 128, 128);
    expect(r.messages).toEqual(['LED fill failed: set_led is not supported over the cloud.']);
    expect(r.exclusive.at(-1)).toBeNull();
    expect(r.led.snapshot.ledFilling).toBe(false);
    expect(r.refreshes()).toBe(1);
  });

  it('refuses a second fill while one runs', async () => {
    const r = rig();
    const slow = deferred<unknown>();
    r.setFill(() => slow.promise);
    const first = r.led.handleLedFillColor(255, 0, 0);
    await r.led.handleLedFillColor(0, 0, 255);
    slow.resolve({ route: 'wifi' });
    await first;
    expect(r.ledCalls).toEqual([{ source: 'solid', color: [255, 0, 0] }]);
  });

  it('over WiFi fills through set_led and refuses the other controls with the Bluetooth-only text', async () => {
    const r = rig({ ble: false });
    await r.led.handleLedFillColor(0, 128, 128);
    expect(r.ledCalls).toHaveLength(1);
    for (const state of [0, 1, 2]) await r.led.handleLedSetState(state);
    expect(r.sent).toEqual([]);
    expect(r.messages).toEqual([
      'Filled strip with rgb(0,128,128).',
      LED_ROUTE_REFUSAL,
      LED_ROUTE_REFUSAL,
      LED_ROUTE_REFUSAL,
    ]);
    expect(r.led.snapshot.ledState?.state).toBe(1);
  });

  it('clears the loading mark when the read fails or is refused off Bluetooth', async () => {
    const failing = rig({ fail: (t) => t === 'GET_LED_STATE' });
    await failing.led.handleGetLedState();
    expect(failing.led.snapshot.ledLoading).toBe(false);
    expect(failing.messages).toEqual(['GET_LED_STATE failed: link lost']);
    expect(failing.refreshes()).toBe(1);

    const wifi = rig({ ble: false });
    await wifi.led.handleGetLedState();
    expect(wifi.led.snapshot.ledLoading).toBe(false);
  });

  it('reports a failed command by its name and reads no state after a failed speed change', async () => {
    const r = rig({ fail: (t) => t.startsWith('LED_SPEED') });
    await r.led.handleLedSpeedFaster();
    expect(r.sent).toEqual(['LED_SPEED:{"direction":"faster"}']);
    expect(r.messages).toEqual(['LED_SPEED failed: link lost']);
  });
});

describe('the DMX controls', () => {
  it.each<[string, (d: DmxController) => void, string, string]>([
    ['the dimmer', (d) => d.handleDmxDimmerChange(128), 'DMX_DIM:1:128', 'DMX dimmer set to 128'],
    [
      'the colour',
      (d) => d.handleDmxColorChange(10, 20, 30, 40),
      'DMX_COLOR:1:10:20:30:40',
      'DMX color set to R10 G20 B30 W40',
    ],
    [
      'a white strobe',
      (d) => d.handleDmxStrobeToggle(),
      'DMX_STROBE:1:5:33:255:255:255:255',
      'DMX white strobe 5s @ 33Hz',
    ],
    [
      'a continuous white strobe',
      (d) => {
        d.handleDmxStrobeDurationChange('0');
        d.handleDmxStrobeToggle();
      },
      'DMX_STROBE:1:0:33:255:255:255:255',
      'DMX white strobe continuous @ 33Hz',
    ],
    [
      'a colour strobe takes the sliders',
      (d) => {
        d.handleDmxColorChange(1, 2, 3, 4);
        d.handleDmxStrobeUseColorToggle();
        d.handleDmxStrobeToggle();
      },
      'DMX_STROBE:1:5:33:1:2:3:4',
      'DMX color strobe 5s @ 33Hz',
    ],
    [
      'strobe off',
      (d) => {
        d.handleDmxStrobeToggle();
        d.handleDmxStrobeToggle();
      },
      'DMX_STROBE:OFF',
      'DMX strobe stopped',
    ],
    ['all effects off', (d) => d.handleDmxAllOff(), 'DMX_FX_OFF', 'DMX effects stopped'],
  ])('%s', async (_name, act, text, message) => {
    const r = rig();
    act(r.dmx);
    await flush();
    expect(r.sent.at(-1)).toBe(text);
    expect(r.messages.at(-1)).toBe(message);
  });

  it('sends three colour changes made during a send as one more, with the last', async () => {
    const r = rig({ hold: true });
    r.dmx.handleDmxDimmerChange(10);
    r.dmx.handleDmxColorChange(1, 1, 1, 1);
    r.dmx.handleDmxColorChange(2, 2, 2, 2);
    r.dmx.handleDmxColorChange(3, 3, 3, 3);
    expect(r.sent).toEqual(['DMX_DIM:1:10']);
    r.held[0]?.resolve(scanSnapshot([]));
    await flush();
    r.held[1]?.resolve(scanSnapshot([]));
    await flush();
    expect(r.sent).toEqual(['DMX_DIM:1:10', 'DMX_COLOR:1:3:3:3:3']);
  });

  it('keeps a waiting strobe off when a colour change follows it during a send', async () => {
    const r = rig({ hold: true });
    r.dmx.handleDmxStrobeToggle();
    r.dmx.handleDmxStrobeToggle();
    r.dmx.handleDmxColorChange(9, 9, 9, 9);
    for (let i = 0; i < 3; i++) {
      r.held[i]?.resolve(scanSnapshot([]));
      await flush();
    }
    expect(r.sent).toEqual(['DMX_STROBE:1:5:33:255:255:255:255', 'DMX_STROBE:OFF', 'DMX_COLOR:1:9:9:9:9']);
    expect(r.dmx.snapshot.strobeActive).toBe(false);
  });

  it('re-sends the strobe on a setting change only while it is active', async () => {
    const r = rig();
    r.dmx.handleDmxStrobeHzChange('10');
    await flush();
    expect(r.sent).toEqual([]);
    r.dmx.handleDmxStrobeToggle();
    await flush();
    r.dmx.handleDmxStrobeHzChange('20');
    await flush();
    expect(r.sent).toEqual(['DMX_STROBE:1:5:10:255:255:255:255', 'DMX_STROBE:1:5:20:255:255:255:255']);
  });

  it.each([
    ['duration 45 is held to 30', (d: DmxController) => d.handleDmxStrobeDurationChange('45'), { strobeDuration: 30 }],
    ['duration -1 is held to 0', (d: DmxController) => d.handleDmxStrobeDurationChange('-1'), { strobeDuration: 0 }],
    [
      'an empty duration keeps the last',
      (d: DmxController) => d.handleDmxStrobeDurationChange(''),
      { strobeDuration: 5 },
    ],
    ['rate 0 is held to 1', (d: DmxController) => d.handleDmxStrobeHzChange('0'), { strobeHz: 1 }],
    ['rate 1e3 is held to 50', (d: DmxController) => d.handleDmxStrobeHzChange('1e3'), { strobeHz: 50 }],
    [
      'a rate that is no number keeps the last',
      (d: DmxController) => d.handleDmxStrobeHzChange('fast'),
      { strobeHz: 33 },
    ],
  ])('%s', (_name, act, expected) => {
    const r = rig();
    act(r.dmx);
    expect(r.dmx.snapshot).toMatchObject(expected);
  });

  it('reports a failed command and goes on with the next', async () => {
    const r = rig({ fail: (t) => t.startsWith('DMX_DIM') });
    r.dmx.handleDmxDimmerChange(5);
    r.dmx.handleDmxAllOff();
    await flush();
    expect(r.messages).toEqual(['DMX failed: link lost', 'DMX effects stopped']);
    expect(r.refreshes()).toBe(1);
  });

  it('off Bluetooth sends nothing and says why', async () => {
    const r = rig({ ble: false });
    r.dmx.handleDmxDimmerChange(100);
    r.dmx.handleDmxStrobeToggle();
    await flush();
    expect(r.sent).toEqual([]);
    expect(r.messages).toEqual([
      'DMX / lighting control is only available over Bluetooth.',
      'DMX / lighting control is only available over Bluetooth.',
    ]);
    expect(r.dmx.snapshot).toMatchObject({ dimmer: 100, strobeActive: false });
  });
});
