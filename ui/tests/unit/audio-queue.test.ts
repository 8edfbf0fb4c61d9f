import { describe, expect, it, vi } from 'vitest';

import { emptyAudioQueue, resetAudioQueue, sendAudioCommand, type AudioQueueEnv } from '../../src/audio/queue';
import { FALLBACK_SET_BASS, FALLBACK_SET_I2S_GAIN, FALLBACK_SET_VOLUME } from '../../src/bridge/builtin-records';
import type { RouteId } from '../../src/stores/routes';
import { scanSnapshot } from './snapshots';

/** A device whose sends stay open until the test lets them through. */
function setup(route: RouteId = 'ble', open: Partial<ReturnType<AudioQueueEnv['openDevice']>> = {}) {
  const sent: string[] = [];
  const gates: (() => void)[] = [];
  const said: string[] = [];
  const failNext = { error: null as unknown };
  const settle = () => new Promise<void>((resolve) => gates.push(resolve));
  const env: AudioQueueEnv = {
    holders: emptyAudioQueue(),
    openDevice: () => ({ deviceId: 'dev1', route, controllable: true, activeCommand: null, ...open }),
    audioControl: vi.fn(async (action: string, value: number) => {
      sent.push(`audio_control ${action} ${value}`);
      await settle();
    }),
    sendDeviceText: vi.fn(async (_id: string, text: string) => {
      sent.push(text);
      await settle();
      if (failNext.error) {
        const e = failNext.error;
        failNext.error = null;
        throw e;
      }
      return scanSnapshot([]);
    }),
    setSnapshot: () => undefined,
    refreshSnapshot: vi.fn(async () => undefined),
    say: (t) => void said.push(t),
  };
  const flush = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const releaseAll = async () => {
    for (let round = 0; round < 10; round++) {
      await flush();
      while (gates.length) gates.shift()!();
    }
    await flush();
  };
  return { env, sent, said, failNext, releaseAll, flush };
}

describe('the live-audio queue', () => {
  it('sends the first and the last of five SET_VOLUME given while the first is in flight', async () => {
    const t = setup();
    for (const v of [10, 20, 30, 40, 50]) sendAudioCommand(t.env, FALLBACK_SET_VOLUME, v, `Volume ${v}`);
    await t.releaseAll();
    expect(t.sent).toEqual(['SET_VOLUME:10', 'SET_VOLUME:50']);
    expect(t.said).toEqual(['Volume 10', 'Volume 50']);
    expect(t.env.holders.inFlight.current.size).toBe(0);
  });

  it('runs different names one after another in call order', async () => {
    const t = setup();
    sendAudioCommand(t.env, FALLBACK_SET_VOLUME, 60, 'v');
    sendAudioCommand(t.env, FALLBACK_SET_BASS, -4, 'b');
    await t.flush();
    // The bass waits for the volume to settle.
    expect(t.sent).toEqual(['SET_VOLUME:60']);
    await t.releaseAll();
    expect(t.sent).toEqual(['SET_VOLUME:60', 'SET_BASS:-4']);
  });

  it('refreshes the snapshot and says the failure, then goes on', async () => {
    const t = setup();
    t.failNext.error = new Error('NotAuthorized');
    sendAudioCommand(t.env, FALLBACK_SET_VOLUME, 10, 'ok');
    sendAudioCommand(t.env, FALLBACK_SET_BASS, 2, 'bass ok');
    await t.releaseAll();
    expect(t.env.refreshSnapshot).toHaveBeenCalledTimes(1);
    expect(t.said).toEqual(['SET_VOLUME failed: NotAuthorized', 'bass ok']);
  });

  it('off Bluetooth sends levels as audio_control and refuses any other name', async () => {
    const t = setup('wifi');
    sendAudioCommand(t.env, FALLBACK_SET_BASS, 5, 'Bass set to 5.');
    sendAudioCommand(t.env, FALLBACK_SET_I2S_GAIN, 2, 'never');
    await t.releaseAll();
    expect(t.sent).toEqual(['audio_control bass 5']);
    expect(t.said).toEqual(['Bass set to 5.', 'SET_I2S_GAIN is only available over Bluetooth.']);
  });

  it.each([
    ['no open device', { deviceId: null }, false],
    ['a device that cannot be controlled', { controllable: false }, false],
    ['a command active', { activeCommand: 'SET_SHOW' }, false],
    ['a command active, forced', { activeCommand: 'SET_SHOW' }, true],
  ])('with %s (%o), forced %s', async (_name, open, force) => {
    const t = setup('ble', open);
    sendAudioCommand(t.env, FALLBACK_SET_VOLUME, 30, 'v', force);
    await t.releaseAll();
    expect(t.sent).toEqual(force ? ['SET_VOLUME:30'] : []);
  });

  it('a reset drops the waiting value and the in-flight name, so the next send goes at once', async () => {
    const t = setup();
    sendAudioCommand(t.env, FALLBACK_SET_VOLUME, 10, 'a');
    sendAudioCommand(t.env, FALLBACK_SET_VOLUME, 20, 'b');
    await t.flush();
    resetAudioQueue(t.env.holders);
    sendAudioCommand(t.env, FALLBACK_SET_VOLUME, 30, 'c');
    await t.releaseAll();
    expect(t.sent).toEqual(['SET_VOLUME:10', 'SET_VOLUME:30']);
  });
});
