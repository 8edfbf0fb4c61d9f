import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  EQ_PRESETS,
  MANUAL_AUDIO_DEFAULTS,
  manualAudioOperations,
  manualBrowser,
  presetText,
  standInBrowser,
  type ManualAudioEnv,
  type ManualAudioValues,
} from '../../src/audio/manual';
import {
  emptyAudioQueue,
  resetAudioQueue,
  restartAudioChain,
  sendAudioCommand,
  type AudioQueueEnv,
} from '../../src/audio/queue';
import { browserState } from '../../src/audio/rules';
import { FALLBACK_SET_VOLUME } from '../../src/bridge/builtin-records';
import type { RouteId } from '../../src/stores/routes';
import { scanSnapshot } from './snapshots';

/** The tab over the real queue, on a device whose sends answer at once. */
function setup(route: RouteId = 'ble') {
  const sent: string[] = [];
  const said: string[] = [];
  let values: ManualAudioValues = { ...MANUAL_AUDIO_DEFAULTS };
  const open = { deviceId: 'dev1' as string | null, route, controllable: true, activeCommand: null as string | null };
  const sendDeviceText = vi.fn(async (_id: string, text: string) => {
    sent.push(text);
    return scanSnapshot([]);
  });
  const audioControl = vi.fn(async (action: string, value?: number) => {
    sent.push(value === undefined ? `audio_control ${action}` : `audio_control ${action} ${value}`);
    return { route };
  });
  const queueEnv: AudioQueueEnv = {
    holders: emptyAudioQueue(),
    openDevice: () => open,
    audioControl: (a, v) => audioControl(a, v),
    sendDeviceText,
    setSnapshot: () => undefined,
    refreshSnapshot: async () => undefined,
    say: (t) => void said.push(t),
  };
  const env: ManualAudioEnv = {
    open: () => open,
    values: () => values,
    set: (c) => void (values = { ...values, ...c }),
    command: (name) => ({ ...FALLBACK_SET_VOLUME, name }),
    queue: {
      send: (c, v, m, f) => sendAudioCommand(queueEnv, c, v, m, f),
      reset: () => resetAudioQueue(queueEnv.holders),
      restartChain: () => restartAudioChain(queueEnv.holders),
    },
    browserStorage: () => 'SD',
    sendDeviceText,
    audioControl,
    playAudio: vi.fn(async (path: string, storage: string) => {
      sent.push(`play_audio ${path} ${storage}`);
      return { route };
    }),
    setSnapshot: () => undefined,
    refreshSnapshot: vi.fn(async () => undefined),
    say: (t) => void said.push(t),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  return { ops: manualAudioOperations(env), env, sent, said, open, values: () => values, sendDeviceText };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('Manual Testing sliders', () => {
  it('a release within 500 ms sends once; held still for 600 ms it sends at the timer and again at release', async () => {
    const quick = setup();
    quick.ops.handleManualVolumeChange(40);
    await vi.advanceTimersByTimeAsync(300);
    quick.ops.handleManualVolumeChange(70);
    await vi.advanceTimersByTimeAsync(200);
    quick.ops.handleManualVolumeSend(70);
    await vi.advanceTimersByTimeAsync(1000);
    expect(quick.sent).toEqual(['SET_VOLUME:70']);
    expect(quick.said).toEqual(['Volume set to 70.']);

    const held = setup();
    held.ops.handleManualVolumeChange(70);
    await vi.advanceTimersByTimeAsync(600);
    held.ops.handleManualVolumeSend(70);
    await vi.advanceTimersByTimeAsync(1000);
    expect(held.sent).toEqual(['SET_VOLUME:70', 'SET_VOLUME:70']);
  });

  it('clamps before showing and sending: bass −20 goes out as −15', async () => {
    const t = setup();
    t.ops.handleManualBassChange(-20);
    expect(t.values().manualTestBass).toBe(-15);
    t.ops.handleManualBassSend(-20);
    await settle();
    expect(t.sent).toEqual(['SET_BASS:-15']);
  });

  it('sends while another device command is pending', async () => {
    const t = setup();
    t.open.activeCommand = 'GET_SHOW';
    t.ops.handleManualTrebleSend(3);
    await settle();
    expect(t.sent).toEqual(['SET_TREBLE:3']);
  });

  it('a preset sends SET_BASS and SET_TREBLE at once and again 500 ms later', async () => {
    const t = setup();
    const boost = EQ_PRESETS.find((p) => p.name === 'Bass Boost')!;
    t.ops.handleManualEqPreset(boost.bass, boost.treble);
    await settle();
    expect(t.sent).toEqual(['SET_BASS:8', 'SET_TREBLE:-2']);
    await vi.advanceTimersByTimeAsync(500);
    expect(t.sent).toEqual(['SET_BASS:8', 'SET_TREBLE:-2', 'SET_BASS:8', 'SET_TREBLE:-2']);
    expect(t.values()).toMatchObject({ manualTestBass: 8, manualTestTreble: -2 });
  });

  it('over WiFi the levels reach the device as audio_control', async () => {
    const t = setup('wifi');
    t.ops.handleManualVolumeSend(30);
    await settle();
    expect(t.sent).toEqual(['audio_control volume 30']);
  });

  it('labels the presets with signed values', () => {
    expect(EQ_PRESETS.map(presetText)).toEqual([
      'Flat B:+0 T:+0',
      'Bass Boost B:+8 T:-2',
      'Treble Boost B:-2 T:+8',
      'V-Shape B:+6 T:+6',
    ]);
  });
});

describe('the amplifier mode', () => {
  it('Boost on with RIGHT sends PBTL_RIGHT, "L" then PBTL_LEFT, Boost off BTL', async () => {
    const t = setup();
    t.env.set({ manualAmpChannel: 'RIGHT' });
    await t.ops.handleManualAmpBoostToggle();
    await t.ops.handleManualAmpChannelChange('LEFT');
    await t.ops.handleManualAmpBoostToggle();
    expect(t.sent).toEqual(['AMP_MODE:PBTL_RIGHT', 'AMP_MODE:PBTL_LEFT', 'AMP_MODE:BTL']);
    expect(t.said.at(-1)).toBe('Amp mode set to BTL.');
  });

  it('a channel change with Boost off only remembers the channel', async () => {
    const t = setup();
    await t.ops.handleManualAmpChannelChange('RIGHT');
    expect(t.sent).toEqual([]);
    expect(t.values().manualAmpChannel).toBe('RIGHT');
  });

  it('off Bluetooth refuses before anything is sent', async () => {
    const t = setup('wifi');
    await t.ops.handleManualAmpBoostToggle();
    expect(t.sent).toEqual([]);
    expect(t.values().manualAmpBoost).toBe(false);
    expect(t.said).toEqual(['Amplifier mode is only available over Bluetooth.']);
  });

  it('a failed AMP_MODE puts the previous Boost and channel back, re-reads the snapshot and says so', async () => {
    const t = setup();
    t.sendDeviceText.mockRejectedValueOnce(new Error('InvalidArgs'));
    await t.ops.handleManualAmpBoostToggle();
    expect(t.values()).toMatchObject({ manualAmpBoost: false, manualAmpChannel: 'LEFT' });
    expect(t.env.refreshSnapshot).toHaveBeenCalledTimes(1);
    expect(t.said.at(-1)).toBe('AMP_MODE failed: InvalidArgs');

    t.env.set({ manualAmpBoost: true });
    t.sendDeviceText.mockRejectedValueOnce(new Error('InvalidArgs'));
    await t.ops.handleManualAmpChannelChange('RIGHT');
    expect(t.values()).toMatchObject({ manualAmpBoost: true, manualAmpChannel: 'LEFT' });
  });
});

describe('play and stop', () => {
  it('stops first, ignoring a refused stop, then plays with the storage’s source name', async () => {
    const t = setup('cloud');
    vi.mocked(t.env.audioControl).mockRejectedValueOnce(new Error('audio_control is not available over the cloud'));
    await t.ops.handleManualPlayFile('/music/a "b".mp3');
    expect(t.sent).toEqual(['play_audio /music/a "b".mp3 external']);
    expect(t.said).toEqual(['Stopping before play...', 'Playing a "b".mp3...', 'Playing a "b".mp3.']);
    expect(t.values().manualTestAudioFile).toBe('/music/a "b".mp3');
  });

  it('reports a failed play and a failed stop after re-reading the snapshot', async () => {
    const t = setup();
    vi.mocked(t.env.playAudio).mockRejectedValueOnce(new Error('no card'));
    await t.ops.handleManualPlayFile('/a.mp3');
    expect(t.said.at(-1)).toBe('PLAY_AUDIO failed: no card');
    vi.mocked(t.env.audioControl).mockRejectedValueOnce(new Error('busy'));
    await t.ops.handleManualStopAudio();
    expect(t.said.slice(-2)).toEqual(['Stopping audio on dev1...', 'Stop audio failed: busy']);
    expect(t.env.refreshSnapshot).toHaveBeenCalledTimes(2);
  });
});

describe('the stand-in browser', () => {
  it.each([
    [{ source: 'internal', file: '/media/rain.mp3' }, 'SPIFFS', '/media'],
    [{ source: 'LOCAL', file: 'loops/x.mp3' }, 'LOCAL', '/loops'],
    [{ source: 'external', file: null }, 'SD', '/'],
    [null, 'SD', '/'],
  ])('ambient %j stands in at %s %s', (ambient, storage, path) => {
    expect(standInBrowser(ambient)).toMatchObject({ storage, path, loaded: false, loading: false });
  });
});

describe('the browser the tab shows', () => {
  const entries = [{ name: '/a.mp3', size: 5, type: 'file' as const }];
  const listed = (storage: string, path: string) => browserState(storage, path, { entries, loaded: true });
  it.each([
    {
      name: 'a listing of the SD card, as it is',
      shared: listed('SD', '/music'),
      ambient: null,
      shows: { storage: 'SD', path: '/music', entries, loaded: true },
    },
    {
      name: 'a listing of the internal flash, as it is',
      shared: listed('SPIFFS', '/media'),
      ambient: { source: 'external', file: '/x.mp3' },
      shows: { storage: 'SPIFFS', path: '/media', entries, loaded: true },
    },
    {
      name: 'the ambient tab’s folder on this computer: a fresh SD card at the root',
      shared: listed('LOCAL', '/sub'),
      ambient: { source: 'local', file: '/sub/a.mp3' },
      shows: { storage: 'SD', path: '/', entries: [], loaded: false },
    },
    {
      name: 'none, with an ambient sound on the internal flash: the stand-in',
      shared: undefined,
      ambient: { source: 'internal', file: '/media/rain.mp3' },
      shows: { storage: 'SPIFFS', path: '/media', entries: [], loaded: false },
    },
    {
      name: 'none, with an ambient sound on this computer: a fresh SD card at the root',
      shared: undefined,
      ambient: { source: 'LOCAL', file: 'loops/x.mp3' },
      shows: { storage: 'SD', path: '/', entries: [], loaded: false },
    },
  ])('$name', ({ shared, ambient, shows }) => {
    expect(manualBrowser(shared, ambient)).toMatchObject({ ...shows, loading: false, error: null });
  });
});
