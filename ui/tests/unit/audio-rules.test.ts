import { describe, expect, it } from 'vitest';

import {
  audioBrowserEntries,
  browserState,
  clampGain,
  clampTone,
  clampVolume,
  gainHint,
  gainSliderText,
  gainToSlider,
  internalAudioEntries,
  joinPath,
  mediaPath,
  normalizePath,
  parentPath,
  readStorage,
  sliderToGain,
  sortEntries,
  storageSourceName,
  stripShowLanes,
  type FileEntry,
} from '../../src/audio/rules';
import type { ShowResponse } from '../../src/bridge/show-records';

const file = (name: string, size: number | null = 1): FileEntry => ({ name, size, type: 'file' });
const dir = (name: string): FileEntry => ({ name, size: null, type: 'directory' });

describe('folder paths', () => {
  it.each([
    ['normalizePath', () => normalizePath(''), '/'],
    ['normalizePath', () => normalizePath('  /  '), '/'],
    ['normalizePath', () => normalizePath('//a//'), '//a'],
    ['normalizePath', () => normalizePath('a/'), '/a'],
    ['normalizePath', () => normalizePath('music/sub///'), '/music/sub'],
    ['joinPath', () => joinPath('/music/', 'a.mp3'), '/music/a.mp3'],
    ['joinPath', () => joinPath('/music', '/b.mp3'), '/b.mp3'],
    ['joinPath', () => joinPath('/music/', ''), '/music'],
    ['joinPath', () => joinPath('/', 'x.mp3'), '/x.mp3'],
    ['parentPath', () => parentPath('/a/b'), '/a'],
    ['parentPath', () => parentPath('/a'), '/'],
    ['parentPath', () => parentPath('/'), '/'],
    ['parentPath', () => parentPath(''), '/'],
    ['mediaPath', () => mediaPath('//rain.mp3'), '/media/rain.mp3'],
  ])('%s → %s', (_name, run, expected) => {
    expect(run()).toBe(expected);
  });
});

describe('storage names', () => {
  it.each([
    [' spiffs ', 'SPIFFS', 'internal'],
    ['Internal', 'SPIFFS', 'internal'],
    ['LOCAL', 'LOCAL', 'local'],
    ['local', 'LOCAL', 'local'],
    ['', 'SD', 'external'],
    ['external', 'SD', 'external'],
    [undefined, 'SD', 'external'],
    [7, 'SD', 'external'],
  ])('%j reads as %s and is written %s', (name, kind, source) => {
    expect(readStorage(name)).toBe(kind);
    expect(storageSourceName(readStorage(name))).toBe(source);
  });
});

describe('listing entries', () => {
  it('sorts folders first, then by name without regard to case or accents', () => {
    const sorted = sortEntries([
      file('zeta.mp3'),
      file('É.mp3'),
      dir('beta'),
      file('e.mp3'),
      dir('Alpha'),
      file('D.mp3'),
    ]);
    expect(sorted.slice(0, 3).map((e) => e.name)).toEqual(['Alpha', 'beta', 'D.mp3']);
    // "É" and "e" compare equal, so both stand between "D" and "zeta".
    expect(new Set(sorted.slice(3, 5).map((e) => e.name))).toEqual(new Set(['É.mp3', 'e.mp3']));
    expect(sorted[5]?.name).toBe('zeta.mp3');
  });

  it('keeps only visible MP3 files for the internal flash, and folders too for a browser', () => {
    const entries = [file('a.MP3'), file('.hidden.mp3'), file('notes.txt'), dir('sub'), dir('.cache'), file('b.mp3')];
    expect(internalAudioEntries(entries).map((e) => e.name)).toEqual(['a.MP3', 'b.mp3']);
    expect(audioBrowserEntries(entries).map((e) => e.name)).toEqual(['a.MP3', 'sub', 'b.mp3']);
  });

  it('builds a browser state with a normalised path and the defaults', () => {
    expect(browserState('SD', 'music/')).toEqual({
      storage: 'SD',
      path: '/music',
      entries: [],
      error: null,
      loading: false,
      loaded: false,
    });
    expect(browserState('SD', '/', { loaded: true, error: 'x' })).toMatchObject({
      loaded: true,
      error: 'x',
      loading: false,
    });
  });
});

describe('levels', () => {
  it.each([
    ['volume 140', () => clampVolume(140), 100],
    ['volume -3', () => clampVolume(-3), 0],
    ['volume 49.6', () => clampVolume(49.6), 50],
    ['volume none', () => clampVolume(undefined), 100],
    ['volume "x"', () => clampVolume('x'), 100],
    ['volume "70"', () => clampVolume('70'), 70],
    ['trigger volume none', () => clampVolume(null, 50), 50],
    ['tone -20', () => clampTone(-20), -15],
    ['tone 7.4', () => clampTone(7.4), 7],
    ['tone none', () => clampTone(undefined), 0],
    ['tone NaN', () => clampTone(Number.NaN), 0],
    ['gain 7', () => clampGain(7), 4],
    ['gain 0.37 (not rounded)', () => clampGain(0.37), 0.37],
    ['gain none', () => clampGain(undefined), 1],
  ])('%s → %s', (_name, run, expected) => {
    expect(run()).toBe(expected);
  });
});

describe('the gain slider', () => {
  it.each([
    [0, -10, '-10', '0.0 — silent'],
    [0.5, -5, '-5', '0.50 — below unity (attenuated)'],
    [1, 0, '0', '1.0 — unity, no change'],
    [2, 10 / 3, '+3', '2.00 — 2.00× boost (~6 dB). Values above 1.0 can clip loud sources.'],
    [4, 10, '+10', '4.00 — 4.00× boost (~12 dB). Values above 1.0 can clip loud sources.'],
  ])('gain %s sits at %s, shown %s, hint %s', (gain, slider, shown, hint) => {
    expect(gainToSlider(gain)).toBeCloseTo(slider, 9);
    expect(sliderToGain(gainToSlider(gain))).toBeCloseTo(gain, 9);
    expect(gainSliderText(gain)).toBe(shown);
    expect(gainHint(gain)).toBe(hint);
  });

  it('maps slider ends and midpoints to gains', () => {
    expect([-10, -5, 0, 5, 10].map(sliderToGain)).toEqual([0, 0.5, 1, 2.5, 4]);
  });
});

describe('stripShowLanes', () => {
  it('drops every show’s outputs and DMX and keeps the rest', () => {
    const doc = {
      shows: [
        { id: 'a', outputs: [{ outputId: '1' }], dmx: { channels: [] }, sounds: { ambient: { file: '/a.mp3' } } },
        { id: 'b', outputs: [] },
      ],
      extra: 1,
    } as unknown as ShowResponse;
    const stripped = stripShowLanes(doc) as unknown as { shows: Record<string, unknown>[]; extra: number };
    expect(stripped.shows).toEqual([{ id: 'a', sounds: { ambient: { file: '/a.mp3' } } }, { id: 'b' }]);
    expect(stripped.extra).toBe(1);
    expect((doc.shows[0] as unknown as { outputs: unknown[] }).outputs).toHaveLength(1);
  });
});
