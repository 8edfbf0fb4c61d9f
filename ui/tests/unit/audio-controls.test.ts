import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ambientBootstrapStep, type AmbientBootstrapInputs } from '../../src/audio/bootstrap';
import {
  ambientOperations,
  audioSelection,
  followLevels,
  readDeviceAudio,
  type AudioControlsEnv,
  type OpenAudioDevice,
} from '../../src/audio/controls';
import { FALLBACK_SET_VOLUME } from '../../src/bridge/builtin-records';
import type { Show, ShowResponse } from '../../src/bridge/show-records';
import type { RouteId } from '../../src/stores/routes';
import { scanSnapshot } from './snapshots';

const showJson = (): ShowResponse =>
  ({
    shows: [
      {
        id: 'main',
        outputs: [{ outputId: '1', sequences: [] }],
        dmx: { channels: [] },
        sounds: { ambient: { sequences: [], file: '/old.mp3', source: 'external' }, trigger: { sequences: [] } },
      },
      { id: 'second', outputs: [] },
    ],
  }) as unknown as ShowResponse;

function setup(open: Partial<OpenAudioDevice> = {}, doc: ShowResponse | null = showJson()) {
  const said: string[] = [];
  const writes: { file: string; content: string }[] = [];
  const texts: string[] = [];
  const sends: [string, number, string][] = [];
  let show: Show = {
    id: 'edit',
    sounds: { ambient: { sequences: [] }, trigger: { sequences: [] } },
  } as unknown as Show;
  const saving: (string | null)[] = [];
  const state: OpenAudioDevice = {
    deviceId: 'dev1',
    route: 'ble' as RouteId,
    controllable: true,
    busy: false,
    ...open,
  };
  let stored: ShowResponse | null = null;
  const env: AudioControlsEnv = {
    open: () => state,
    selectedShow: () => show,
    updateSelectedShow: (change) => void (show = change(show)),
    browser: () => ({ storage: 'SD', path: '/', entries: [], error: null, loading: false, loaded: true }),
    showJson: () => stored ?? doc,
    storeShowJson: (_id, d) => void (stored = d),
    setSavingShowDeviceId: (id) => void saving.push(id),
    ambientLevels: () => ({ volume: 80, bass: -3, treble: 4, gain: 1.5 }),
    triggerLevels: () => ({ volume: 50, bass: 0, treble: 0, gain: 1 }),
    command: (name) => ({ ...FALLBACK_SET_VOLUME, name }),
    send: (command, value, message) => void sends.push([command.name, value, message]),
    writeFile: vi.fn(async (file: string, content: string) => void writes.push({ file, content })),
    audioControl: vi.fn(async () => ({ route: state.route })),
    playAudio: vi.fn(async () => ({ route: state.route })),
    sendDeviceText: vi.fn(async (_id: string, text: string) => {
      texts.push(text);
      return scanSnapshot([]);
    }),
    setSnapshot: () => undefined,
    refreshSnapshot: vi.fn(async () => undefined),
    say: (t) => void said.push(t),
    setPreviewDeviceId: () => undefined,
    previewDeviceId: () => null,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    later: (fn, ms) => void setTimeout(fn, ms),
  };
  const selection = () =>
    audioSelection({ ambient: null, trigger: null, audioState: null, storageInfo: null, browser: env.browser('dev1') });
  return { env, ops: ambientOperations(env, selection), said, writes, texts, sends, saving, state, show: () => show };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('saving the ambient choice', () => {
  it('without a loaded show.json updates the editor and writes nothing', async () => {
    const t = setup({}, null);
    await t.ops.handleAmbientSelectFile('music/a.mp3');
    expect(t.show().sounds?.ambient).toMatchObject({ file: '/music/a.mp3', source: 'external', directory: null });
    expect(t.said).toEqual(['Cannot save ambient config: show.json not loaded from device.']);
    expect(t.texts).toEqual([]);
    expect(t.writes).toEqual([]);
  });

  it('writes the first show’s ambient with the four levels, without outputs or DMX, over Bluetooth', async () => {
    const t = setup();
    await t.ops.handleAmbientSelectFile('/a "q" ö%.mp3');
    expect(t.texts).toHaveLength(1);
    const text = t.texts[0] as string;
    expect(text.startsWith('SAVE_FILE:/show.json:')).toBe(true);
    const written = JSON.parse(text.slice('SAVE_FILE:/show.json:'.length)) as { shows: Record<string, unknown>[] };
    expect(written.shows).toHaveLength(2);
    for (const s of written.shows) {
      expect(s).not.toHaveProperty('outputs');
      expect(s).not.toHaveProperty('dmx');
    }
    expect((written.shows[0] as { sounds: { ambient: unknown } }).sounds.ambient).toMatchObject({
      source: 'external',
      file: '/a "q" ö%.mp3',
      directory: null,
      mode: null,
      order: null,
      volume: 80,
      bass: -3,
      treble: 4,
      gain: 1.5,
    });
    expect(t.saving).toEqual(['dev1', null]);
    expect(t.said).toEqual([
      'Saving ambient audio to show.json on dev1...',
      'Ambient audio saved to show.json on dev1.',
    ]);
    await vi.advanceTimersByTimeAsync(800);
    expect(t.env.refreshSnapshot).toHaveBeenCalledTimes(1);
  });

  it('over WiFi writes show.json with writeFile; a directory in custom order keeps its order', async () => {
    const t = setup({ route: 'wifi' });
    await t.ops.handleAmbientSelectDirectory('/loops/', 'custom', ['/loops/b.mp3', '/loops/a.mp3']);
    expect(t.writes.map((w) => w.file)).toEqual(['show.json']);
    const ambient = (JSON.parse(t.writes[0]!.content) as { shows: { sounds: { ambient: unknown } }[] }).shows[0]!.sounds
      .ambient;
    expect(ambient).toMatchObject({
      directory: '/loops',
      file: null,
      mode: 'custom',
      order: ['/loops/b.mp3', '/loops/a.mp3'],
    });
    expect(t.said.at(-1)).toBe('Ambient audio directory saved to show.json on dev1.');
  });

  it('waits up to 6 s for a busy device, then writes regardless', async () => {
    const t = setup({ busy: true });
    const done = t.ops.handleAmbientSelectFile('/a.mp3');
    await vi.advanceTimersByTimeAsync(5_900);
    expect(t.texts).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(t.texts).toHaveLength(1);
  });

  it('a failed write refreshes the snapshot and says so', async () => {
    const t = setup();
    vi.mocked(t.env.sendDeviceText).mockRejectedValueOnce(new Error('ChunkOverflow'));
    await t.ops.handleAmbientSelectFile('/a.mp3');
    expect(t.env.refreshSnapshot).toHaveBeenCalled();
    expect(t.said.at(-1)).toBe('SAVE_FILE (ambient) failed: ChunkOverflow');
    expect(t.saving).toEqual(['dev1', null]);
  });

  it('without a controllable device only updates the editor', async () => {
    const t = setup({ controllable: false });
    await t.ops.handleAmbientSelectDirectory('/x', 'random', ['/x/a.mp3']);
    expect(t.show().sounds?.ambient).toMatchObject({ directory: '/x', mode: 'random', order: null });
    expect(t.said).toEqual(['Selected directory /x in the show editor. Connect to save it live.']);
  });
});

describe('levels', () => {
  it('sends volume, bass and treble clamped; gain never; only stores them when not controllable', () => {
    const t = setup();
    t.ops.handleAmbientProfileChange('volume', 140);
    t.ops.handleAmbientProfileChange('bass', -20);
    t.ops.handleAmbientProfileChange('gain', 7);
    expect(t.sends).toEqual([
      ['SET_VOLUME', 100, 'Ambient volume set to 100.'],
      ['SET_BASS', -15, 'Ambient bass set to -15.'],
    ]);
    expect(t.show().sounds?.ambient).toMatchObject({ volume: 100, bass: -15, gain: 4 });
    const off = setup({ controllable: false });
    off.ops.handleTriggerProfileChange('volume', 'x' as unknown as number);
    expect(off.sends).toEqual([]);
    expect(off.show().sounds?.trigger).toMatchObject({ volume: 50 });
    expect(off.said).toEqual(['Trigger volume updated in the show editor. Save to persist.']);
  });

  it('a dragged slider keeps its value when new settings arrive; the others follow', () => {
    const next = followLevels(
      { volume: 33, bass: 1, treble: 2, gain: 1 },
      { volume: 70, bass: 5, treble: 6, gain: 2 },
      { volume: true },
    );
    expect(next).toEqual({ volume: 33, bass: 5, treble: 6, gain: 2 });
  });

  it.each([
    [{ ambient: { volume: 140, bass: -20, gain: 7 } }, null, { volume: 100, bass: -15, treble: 0, gain: 4 }],
    [{ ambient: {} }, { volume: 35, bass: 3, treble: -2 }, { volume: 35, bass: 3, treble: -2, gain: 1 }],
    [{ ambient: null }, null, { volume: 100, bass: 0, treble: 0, gain: 1 }],
  ])('ambient %j with live state %j shows %j', (input, audioState, levels) => {
    const s = audioSelection({
      ambient: input.ambient as never,
      trigger: null,
      audioState,
      storageInfo: null,
      browser: null,
    });
    expect(s.ambientLevels).toEqual(levels);
    expect(s.triggerLevels.volume).toBe(50);
  });
});

describe('trigger audio', () => {
  it('sets the trigger file with the browser storage’s source name', () => {
    const t = setup();
    t.ops.handleTriggerSelectFile('sub/b.mp3');
    expect(t.show().sounds?.trigger).toMatchObject({ source: 'external', file: '/sub/b.mp3' });
    expect(t.said).toEqual(['Trigger audio file set to b.mp3. Save to persist.']);
  });

  it('previews with the trigger levels first, a failed level or stop ignored', async () => {
    const t = setup();
    vi.mocked(t.env.audioControl).mockRejectedValueOnce(new Error('no'));
    await t.ops.handleTriggerPreviewPlay('/t.mp3');
    expect(vi.mocked(t.env.audioControl).mock.calls).toEqual([['volume', 50], ['bass', 0], ['treble', 0], ['stop']]);
    expect(t.env.playAudio).toHaveBeenCalledWith('/t.mp3', 'external');
    expect(t.said.at(-1)).toBe('Playing t.mp3 on dev1.');
  });
});

describe('storage and audio-state reads', () => {
  function readSetup(route: RouteId) {
    const said: string[] = [];
    const sendText = vi.fn(async () => scanSnapshot([]));
    const marks: [string, boolean][] = [];
    const env = {
      open: () => ({ deviceId: 'dev1', route, controllable: true, busy: false }),
      command: (name: string) => ({ ...FALLBACK_SET_VOLUME, name, payloadShape: 'COMMAND' }),
      sendText,
      setSnapshot: () => undefined,
      refreshSnapshot: async () => undefined,
      say: (t: string) => void said.push(t),
      mark: (id: string, on: boolean) => void marks.push([id, on]),
    };
    return { env, said, sendText, marks };
  }

  it.each([
    ['storage', 'Storage info is only available over Bluetooth.'],
    ['audio', 'Live audio-state read is only available over Bluetooth.'],
  ] as const)('over WiFi the %s read sends nothing and says why', async (which, text) => {
    const t = readSetup('wifi');
    await readDeviceAudio(t.env, which, 'dev1');
    expect(t.sendText).not.toHaveBeenCalled();
    expect(t.said).toEqual([text]);
  });

  it('over Bluetooth marks the device, sends GET_AUDIO_STATE and clears the mark', async () => {
    const t = readSetup('ble');
    await readDeviceAudio(t.env, 'audio', 'dev1');
    expect(t.sendText).toHaveBeenCalledTimes(1);
    expect(t.marks).toEqual([
      ['dev1', true],
      ['dev1', false],
    ]);
    expect(t.said).toEqual([
      'Refreshing audio state for dev1...',
      'GET_AUDIO_STATE sent to dev1. Waiting for live EQ values.',
    ]);
  });
});

describe('the ambient start-up', () => {
  const ready: AmbientBootstrapInputs = {
    deviceId: 'dev1',
    hasShow: true,
    controllable: true,
    route: 'ble',
    activeCommand: null,
    hasShowFilenames: true,
    bootstrapRunning: false,
    fileBootstrapInFlight: false,
    stepInFlight: false,
    triggerDialogOpen: true,
    tab: 'show-editor',
    manualTestingTab: 'outputs',
    browser: undefined,
    hasAudioState: false,
    audioRefreshRunning: false,
  };
  const loaded = {
    storage: 'SD',
    path: '/',
    entries: [{ name: 'a.mp3', size: 1, type: 'file' as const }],
    error: null,
    loading: false,
    loaded: true,
  };

  it.each([
    ['no open device', { deviceId: null }, 'skipped — missing prereqs', 'none'],
    ['a WiFi route', { route: 'wifi' as RouteId }, 'skipped — missing prereqs', 'none'],
    ['a command active', { activeCommand: 'GET_SHOW' }, 'skipped — missing prereqs', 'none'],
    ['no show file list yet', { hasShowFilenames: false }, 'waiting for show file list', 'none'],
    ['the file load running', { bootstrapRunning: true }, 'waiting for file bootstrap progress', 'none'],
    ['a file request in flight', { fileBootstrapInFlight: true }, 'waiting for file bootstrap request', 'none'],
    ['a step in flight', { stepInFlight: true }, 'waiting for step in flight', 'none'],
    ['audio not wanted', { triggerDialogOpen: false }, null, 'none'],
    [
      'a listing loading',
      { browser: { ...loaded, loaded: false, loading: true } },
      'step 2: waiting for LIST_FILES response (loading=true)',
      'none',
    ],
    ['the trigger dialog open', {}, 'step 2: sending LIST_FILES:SD', 'list'],
    [
      'the Manual Testing audio tab',
      { triggerDialogOpen: false, tab: 'manual-testing', manualTestingTab: 'audio' },
      'step 2: sending LIST_FILES:SD',
      'list',
    ],
    ['files loaded, no audio state', { browser: loaded }, 'step 3: sending GET_AUDIO_STATE', 'audio-state'],
    [
      'files loaded, audio read running',
      { browser: loaded, audioRefreshRunning: true },
      '✅ files loaded — 1 entries cached',
      'none',
    ],
    [
      'files loaded, audio state known',
      { browser: loaded, hasAudioState: true },
      '✅ files loaded — 1 entries cached',
      'none',
    ],
  ])('%s → %s, step %s', (_name, change, line, step) => {
    const decision = ambientBootstrapStep({ ...ready, ...change });
    const last = decision.lines.at(-1);
    expect(last ? last[1] : null).toBe(line);
    if (last) expect(last[0]).toBe('[ambient-bootstrap]');
    expect(decision.step.kind).toBe(step);
  });

  it('lists the browser’s own storage and folder when it has one', () => {
    const decision = ambientBootstrapStep({
      ...ready,
      browser: { ...loaded, storage: 'SPIFFS', path: '/media', loaded: false },
    });
    expect(decision.step).toEqual({ kind: 'list', storage: 'SPIFFS', path: '/media' });
  });
});
