import { describe, expect, it } from 'vitest';

import type { CloudFileInfo, DeviceDetail, GeneratedSound, RegisteredDevice } from '../../src/bridge/types';
import { PUBLIC_AUDIO_BASE, STORAGE_KEYS } from '../../src/constants/storage-keys';
import {
  createCloudAudioController,
  studioFilenameFor,
  studioKeyFor,
  type CloudAudioBridge,
  type PlayerFactory,
  type PublicListTexts,
} from '../../src/interface-cloud/audio-controller';
import { createCloudDevicesController, type CloudDevicesBridge } from '../../src/interface-cloud/devices-controller';
import {
  createCloudFilesController,
  shownName,
  type CloudFilesBridge,
} from '../../src/interface-cloud/files-controller';
import type { CloudSession } from '../../src/interface-cloud/session-storage';
import { memoryRecords, settle } from './cloud-fakes';

const SESSION: CloudSession = { accessToken: 'T', refreshToken: null, idToken: null, expiresAt: null, updatedAt: 0 };
const TOKEN_KEY = STORAGE_KEYS.hardwareToken;

/** A bridge whose every command is recorded and answered by `answers` (a function or a value; an Error rejects). */
function recordingBridge<B extends object>(answers: Record<string, unknown>) {
  const calls: Array<[string, ...unknown[]]> = [];
  const bridge = new Proxy({} as B, {
    get:
      (_, name: string) =>
      async (...args: unknown[]) => {
        calls.push([name, ...args]);
        const answer = answers[name];
        const value = typeof answer === 'function' ? (answer as (...a: unknown[]) => unknown)(...args) : answer;
        if (value instanceof Error || (typeof value === 'string' && value.startsWith('!')))
          throw value instanceof Error ? value : value.slice(1);
        return value;
      },
  });
  return { bridge, calls };
}

const device = (id: string): RegisteredDevice => ({
  device_id: id,
  label: id,
  model: 'm',
  serial_number: 's',
  firmware: 'f',
  controller_name: 'c',
  registered_at: 1,
  updated_at: null,
});

describe('the account tokens and devices', () => {
  function devicesFixture(answers: Record<string, unknown>, stored?: object) {
    const { bridge, calls } = recordingBridge<CloudDevicesBridge>({
      cloudHardwareListTokens: [],
      cloudListDevices: [],
      ...answers,
    });
    const records = memoryRecords(stored ? { [TOKEN_KEY]: JSON.stringify(stored) } : {});
    const controller = createCloudDevicesController({ bridge, records });
    return { controller, calls, records, state: () => controller.store.getState() };
  }

  it('reads both lists when a session begins, and forgets a stored token that is not listed', async () => {
    const f = devicesFixture(
      { cloudHardwareListTokens: [{ token_id: 'other', label: 'L', created_at: 1 }], cloudListDevices: [device('d1')] },
      { token_id: 'mine', token: 'secret', label: 'L' },
    );
    expect(f.state().cloudNewToken).toEqual({ token_id: 'mine', token: 'secret', label: 'L' });
    f.controller.sessionChanged(null);
    expect(f.calls).toEqual([]);
    f.controller.sessionChanged(SESSION);
    await settle();
    expect(f.calls).toEqual([
      ['cloudHardwareListTokens', 'T'],
      ['cloudListDevices', 'T'],
    ]);
    expect(f.state()).toMatchObject({
      cloudNewToken: null,
      cloudDevices: [device('d1')],
      cloudDevicesLoading: false,
      cloudHardwareTokensLoading: false,
    });
    expect(f.records.values.has(TOKEN_KEY)).toBe(false);
  });

  it('keeps a stored token that is listed, and shows each list failure in its own error key', async () => {
    const f = devicesFixture(
      {
        cloudHardwareListTokens: '!HTTP 500 Internal Server Error',
        cloudListDevices: new Error('error sending request'),
      },
      { token_id: 'mine', token: 'secret', label: 'L' },
    );
    f.controller.sessionChanged(SESSION);
    await settle();
    expect(f.state()).toMatchObject({
      cloudTokenError: 'HTTP 500 Internal Server Error',
      cloudDevicesError: 'error sending request',
      cloudDevices: null,
      cloudNewToken: { token_id: 'mine' },
    });
    const listed = devicesFixture(
      { cloudHardwareListTokens: [{ token_id: 'mine', label: 'L', created_at: 1 }] },
      { token_id: 'mine', token: 'x', label: 'L' },
    );
    await listed.controller.loadHardwareTokens('T');
    expect(listed.records.values.has(TOKEN_KEY)).toBe(true);
  });

  it.each([
    ['  ', 'Device'],
    ['', 'Device'],
    ['  Stage left ', 'Stage left'],
  ])('creates a token labelled %j as %j and stores the reply sealed', async (label, sent) => {
    const created = { token_id: 'n1', token: 'secret', label: sent };
    const f = devicesFixture({
      cloudHardwareCreateToken: created,
      cloudHardwareListTokens: [{ token_id: 'n1', label: sent, created_at: 2 }],
    });
    f.controller.sessionChanged(SESSION);
    await settle();
    f.controller.setCloudTokenLabelInput(label);
    f.calls.length = 0;
    await f.controller.handleGenerateHardwareToken(label);
    expect(f.calls).toEqual([
      ['cloudHardwareCreateToken', sent, 'T'],
      ['cloudHardwareListTokens', 'T'],
    ]);
    expect(f.state()).toMatchObject({
      cloudNewToken: created,
      cloudTokenLabelInput: '',
      cloudTokenBusy: false,
      cloudTokenError: null,
    });
    expect(JSON.parse(f.records.values.get(TOKEN_KEY) ?? 'null')).toEqual(created);
  });

  it('creates nothing without a session or while a token is being made, and shows a failure', async () => {
    const f = devicesFixture({ cloudHardwareCreateToken: '!HTTP 403 Forbidden' });
    await f.controller.handleGenerateHardwareToken('x');
    expect(f.calls).toEqual([]);
    f.controller.sessionChanged(SESSION);
    await settle();
    f.calls.length = 0;
    f.controller.store.setState({ cloudTokenBusy: true });
    await f.controller.handleGenerateHardwareToken('x');
    expect(f.calls).toEqual([]);
    f.controller.store.setState({ cloudTokenBusy: false });
    await f.controller.handleGenerateHardwareToken('x');
    expect(f.state()).toMatchObject({ cloudTokenError: 'HTTP 403 Forbidden', cloudTokenBusy: false });
  });

  it('forgets the stored token whichever token was revoked', async () => {
    const stored = { token_id: 'mine', token: 'secret', label: 'L' };
    const f = devicesFixture(
      { cloudHardwareListTokens: [{ token_id: 'mine', label: 'L', created_at: 1 }], cloudHardwareRevokeToken: null },
      stored,
    );
    f.controller.sessionChanged(SESSION);
    await settle();
    expect(f.state().cloudNewToken).toEqual(stored);
    f.calls.length = 0;
    await f.controller.handleDeleteHardwareToken('someone-else');
    expect(f.calls).toEqual([
      ['cloudHardwareRevokeToken', 'someone-else', 'T'],
      ['cloudHardwareListTokens', 'T'],
    ]);
    expect(f.state().cloudNewToken).toBeNull();
    expect(f.records.values.has(TOKEN_KEY)).toBe(false);
  });

  it('deletes a device and reads the list again, or shows why not', async () => {
    let devices = [device('d1'), device('d2')];
    const f = devicesFixture({
      cloudListDevices: () => devices,
      cloudDeleteDevice: (id: unknown) => {
        if (id === 'bad') return '!HTTP 404 Not Found';
        devices = devices.filter((d) => d.device_id !== id);
        return null;
      },
    });
    f.controller.sessionChanged(SESSION);
    await settle();
    await f.controller.handleDeleteCloudDevice('d1');
    expect(f.state()).toMatchObject({ cloudDevices: [device('d2')], cloudDevicesBusy: false });
    await f.controller.handleDeleteCloudDevice('bad');
    expect(f.state()).toMatchObject({
      cloudDevicesError: 'HTTP 404 Not Found',
      cloudDevicesBusy: false,
      cloudDevices: [device('d2')],
    });
  });

  it('reads a device detail once, ignores a failing read and retries it on the next opening', async () => {
    const detail = { device_id: 'd1' } as DeviceDetail;
    let fail = true;
    const f = devicesFixture({ cloudGetDevice: () => (fail ? '!HTTP 500 Internal Server Error' : detail) });
    f.controller.sessionChanged(SESSION);
    await settle();
    const reads = () => f.calls.filter(([name]) => name === 'cloudGetDevice').length;
    await f.controller.handleToggleCloudDeviceDetail('d1');
    expect(f.state()).toMatchObject({
      expandedCloudDeviceId: 'd1',
      cloudDeviceDetails: {},
      cloudDeviceDetailLoading: null,
      cloudDevicesError: null,
    });
    await f.controller.handleToggleCloudDeviceDetail('d1');
    expect(f.state().expandedCloudDeviceId).toBeNull();
    fail = false;
    await f.controller.handleToggleCloudDeviceDetail('d1');
    await f.controller.handleToggleCloudDeviceDetail('d1');
    await f.controller.handleToggleCloudDeviceDetail('d1');
    expect(reads()).toBe(2);
    expect(f.state()).toMatchObject({ expandedCloudDeviceId: 'd1', cloudDeviceDetails: { d1: detail } });
  });

  it('clears everything, the stored token too', async () => {
    const f = devicesFixture({ cloudListDevices: [device('d1')] }, { token_id: 'mine', token: 'secret', label: 'L' });
    f.controller.sessionChanged(SESSION);
    await settle();
    f.controller.store.setState({
      lastRegisteredDeviceId: 'd1',
      expandedCloudDeviceId: 'd1',
      cloudDeviceDetails: { d1: {} as DeviceDetail },
    });
    f.controller.clearCloudDevices();
    expect(f.state()).toMatchObject({
      cloudNewToken: null,
      cloudTokenError: null,
      cloudDevices: null,
      cloudDevicesError: null,
      lastRegisteredDeviceId: null,
      expandedCloudDeviceId: null,
      cloudDeviceDetails: {},
    });
    expect(f.records.values.has(TOKEN_KEY)).toBe(false);
  });
});

const file = (key: string): CloudFileInfo => ({ key, size: 10, last_modified: 1 });

describe('the stored files', () => {
  function filesFixture(answers: Record<string, unknown>) {
    const { bridge, calls } = recordingBridge<CloudFilesBridge>(answers);
    const controller = createCloudFilesController({ bridge });
    return { controller, calls, state: () => controller.store.getState() };
  }

  it.each([
    ['audio/intro.mp3', 'intro.mp3'],
    ['mp3s/a/b/c.mp3', 'c.mp3'],
    ['plain.mp3', 'plain.mp3'],
    ['folder/', ''],
  ])('shows %j as %j', (key, name) => {
    expect(shownName(key)).toBe(name);
  });

  it('reads the personal audio when a session begins, and either prefix on demand', async () => {
    const f = filesFixture({ cloudListFiles: (prefix: unknown) => [file(`${String(prefix)}x`)] });
    f.controller.sessionChanged(SESSION);
    await settle();
    expect(f.calls).toEqual([['cloudListFiles', 'mp3s/', 'T']]);
    expect(f.state()).toMatchObject({
      cloudAudioFiles: [file('mp3s/x')],
      cloudConfigFiles: null,
      cloudFilesLoading: false,
    });
    await f.controller.loadCloudFiles('configs', 'T');
    expect(f.state().cloudConfigFiles).toEqual([file('configs/x')]);
    await f.controller.loadAccountStorageFiles('T');
    expect(f.state()).toMatchObject({
      cloudAccountAllFiles: [file('mp3s/x'), file('configs/x')],
      cloudAccountFilesLoading: false,
    });
  });

  it('keeps the lists it held when a read fails', async () => {
    let fail = false;
    const f = filesFixture({ cloudListFiles: () => (fail ? '!HTTP 502 Bad Gateway' : [file('mp3s/a')]) });
    await f.controller.loadCloudFiles('audio', 'T');
    await f.controller.loadAccountStorageFiles('T');
    fail = true;
    await f.controller.loadCloudFiles('audio', 'T');
    await f.controller.loadAccountStorageFiles('T');
    expect(f.state()).toMatchObject({
      cloudAudioFiles: [file('mp3s/a')],
      cloudAccountAllFiles: [file('mp3s/a'), file('mp3s/a')],
      cloudFilesError: 'HTTP 502 Bad Gateway',
      cloudFilesLoading: false,
      cloudAccountFilesLoading: false,
    });
  });

  it('downloads a file under its shown name, and only with a session', async () => {
    const f = filesFixture({
      cloudGetDownloadUrl: 'https://signed/x',
      cloudDownloadFileToDisk: true,
      cloudListFiles: [],
    });
    await f.controller.handleCloudDownloadFile('mp3s/song.mp3');
    expect(f.calls).toEqual([]);
    f.controller.sessionChanged(SESSION);
    await settle();
    f.calls.length = 0;
    await f.controller.handleCloudDownloadFile('mp3s/song.mp3');
    expect(f.calls).toEqual([
      ['cloudGetDownloadUrl', 'mp3s/song.mp3', 'T'],
      ['cloudDownloadFileToDisk', 'https://signed/x', 'song.mp3'],
    ]);
    const failing = filesFixture({ cloudGetDownloadUrl: '!HTTP 404 Not Found', cloudListFiles: [] });
    failing.controller.sessionChanged(SESSION);
    await failing.controller.handleCloudDownloadFile('mp3s/gone.mp3');
    expect(failing.state().cloudFilesError).toBe('HTTP 404 Not Found');
    failing.controller.clearCloudFiles();
    expect(failing.state()).toMatchObject({
      cloudAudioFiles: null,
      cloudConfigFiles: null,
      cloudAccountAllFiles: null,
      cloudFilesError: null,
    });
  });
});

describe('the audio libraries', () => {
  /** Players that record what they play and are ended or failed by the test. */
  function playerRecorder() {
    const played: string[] = [];
    const stopped: string[] = [];
    const live = new Map<string, { ended(): void; failed(): void }>();
    let refuse = false;
    const factory: PlayerFactory = (src, events) => {
      live.set(src, events);
      return {
        play: async () => {
          if (refuse) throw new Error('NotAllowedError');
          played.push(src);
        },
        stop: () => void stopped.push(src),
      };
    };
    return {
      factory,
      played,
      stopped,
      end: (src: string) => live.get(src)?.ended(),
      fail: (src: string) => live.get(src)?.failed(),
      refuse: () => void (refuse = true),
    };
  }

  function audioFixture(answers: Record<string, unknown>, texts?: PublicListTexts) {
    const { bridge, calls } = recordingBridge<CloudAudioBridge>(answers);
    const players = playerRecorder();
    const urls = { made: [] as Array<[number[], string]>, revoked: [] as string[] };
    const controller = createCloudAudioController({
      bridge,
      player: players.factory,
      objectUrls: {
        create: (bytes, type) => {
          urls.made.push([[...bytes], type]);
          return `blob:${urls.made.length}`;
        },
        revoke: (url) => void urls.revoked.push(url),
      },
      texts,
    });
    return { controller, calls, players, urls, state: () => controller.store.getState() };
  }

  it('lists the public names after their last "/", dropping empty ones', async () => {
    const f = audioFixture({ fetchMp3List: ['audio/intro.mp3', 'folder/', 'door.mp3', 7, ''] });
    await f.controller.loadSubMp3Files();
    expect(f.state()).toMatchObject({
      subMp3Files: ['intro.mp3', 'door.mp3'],
      subMp3Error: null,
      subMp3Loading: false,
    });
  });

  it.each([
    [[], 'No files in subscription library.'],
    [['only/'], 'No files in subscription library.'],
    ['!HTTP 404 Not Found', 'HTTP 404 Not Found'],
    [new Error('error sending request'), 'error sending request'],
    [{}, 'Failed to load subscription library.'],
  ])('reads the public list %j as %j', async (answer, text) => {
    const thrown = typeof answer === 'object' && !Array.isArray(answer) && !(answer instanceof Error);
    const f = audioFixture({
      fetchMp3List: thrown
        ? () => {
            throw answer;
          }
        : answer,
    });
    await f.controller.loadSubMp3Files();
    expect(f.state()).toMatchObject({ subMp3Error: text, subMp3Loading: false });
  });

  it.each([
    [[], 'No MP3 files found.'],
    [{}, 'Failed to load file list.'],
  ])('reads the Cloud Resources panel’s own public list %j as %j', async (answer, text) => {
    const f = audioFixture(
      {
        fetchMp3List: Array.isArray(answer)
          ? answer
          : () => {
              throw answer;
            },
      },
      { empty: 'No MP3 files found.', failed: 'Failed to load file list.' },
    );
    await f.controller.loadSubMp3Files();
    expect(f.state()).toMatchObject({ subMp3Error: text, subMp3Loading: false });
  });

  it('toggles the public player: the same item stops, another switches, an end or error marks nothing playing', async () => {
    const f = audioFixture({});
    await f.controller.handleSubLocalPlay('intro.mp3');
    expect(f.players.played).toEqual([`${PUBLIC_AUDIO_BASE}intro.mp3`]);
    expect(f.state().subLocallyPlayingFile).toBe('intro.mp3');
    await f.controller.handleSubLocalPlay('door.mp3');
    expect(f.players.stopped).toEqual([`${PUBLIC_AUDIO_BASE}intro.mp3`]);
    expect(f.state().subLocallyPlayingFile).toBe('door.mp3');
    // The first player's late end changes nothing.
    f.players.end(`${PUBLIC_AUDIO_BASE}intro.mp3`);
    expect(f.state().subLocallyPlayingFile).toBe('door.mp3');
    await f.controller.handleSubLocalPlay('door.mp3');
    expect(f.state().subLocallyPlayingFile).toBeNull();
    expect(f.players.played).toHaveLength(2);
    await f.controller.handleSubLocalPlay('door.mp3');
    f.players.fail(`${PUBLIC_AUDIO_BASE}door.mp3`);
    expect(f.state().subLocallyPlayingFile).toBeNull();
    f.players.refuse();
    await f.controller.handleSubLocalPlay('intro.mp3');
    expect(f.state().subLocallyPlayingFile).toBeNull();
  });

  it('plays personal audio from its download address, only with a session; a failing address marks nothing playing', async () => {
    const f = audioFixture({
      cloudGetDownloadUrl: (key: unknown) =>
        key === 'mp3s/bad.mp3' ? '!HTTP 403 Forbidden' : `https://signed/${String(key)}`,
    });
    await f.controller.handlePersonalPlay('mp3s/a.mp3');
    expect(f.calls).toEqual([]);
    f.controller.sessionChanged(SESSION);
    await f.controller.handlePersonalPlay('mp3s/a.mp3');
    expect(f.calls).toEqual([['cloudGetDownloadUrl', 'mp3s/a.mp3', 'T']]);
    expect(f.state().personalLocallyPlayingFile).toBe('mp3s/a.mp3');
    await f.controller.handlePersonalPlay('mp3s/bad.mp3');
    expect(f.players.stopped).toEqual(['https://signed/mp3s/a.mp3']);
    expect(f.state().personalLocallyPlayingFile).toBeNull();
    // The two libraries keep their own players.
    await f.controller.handleSubLocalPlay('x.mp3');
    await f.controller.handlePersonalPlay('mp3s/a.mp3');
    expect(f.state()).toMatchObject({ subLocallyPlayingFile: 'x.mp3', personalLocallyPlayingFile: 'mp3s/a.mp3' });
  });

  it.each([
    ['Door creak!', 'door_creak_'],
    ['!!! ...', 'sound_effect'],
    ['  Wolf howl at midnight  ', 'wolf_howl_at_midnight'],
    ['A'.repeat(39) + 'B-C', 'a'.repeat(39) + 'b'],
    ['Ghoul — moan', 'ghoul_moan'],
  ])('proposes the name of %j as %j', (prompt, name) => {
    expect(studioFilenameFor(prompt)).toBe(name);
  });

  it.each([
    ['Boom.MP3', 'studio/Boom.mp3'],
    ['boom', 'studio/boom.mp3'],
    [' boom.mp3 ', 'studio/boom.mp3'],
    ['boom.mp3.mp3', 'studio/boom.mp3.mp3'],
  ])('stores the name %j under %j', (name, key) => {
    expect(studioKeyFor(name)).toBe(key);
  });

  const sound: GeneratedSound = {
    audio_b64: 'SUQz',
    temp_path: '/data/generated/effect_1.mp3',
    filename: 'effect_1.mp3',
  };

  it('generates from the trimmed prompt, plays it from an in-memory address, and saves it', async () => {
    const f = audioFixture({
      elevenlabsGenerateSound: sound,
      cloudUploadFileFromPath: file('studio/door_creak_.mp3'),
      cloudListFiles: [file('studio/door_creak_.mp3')],
    });
    f.controller.setStudioPrompt('   ');
    await f.controller.handleStudioGenerate();
    expect(f.calls).toEqual([]);
    f.controller.setStudioPrompt('  Door creak! ');
    f.controller.setStudioDuration(4);
    await f.controller.handleStudioGenerate();
    expect(f.calls).toEqual([['elevenlabsGenerateSound', 'Door creak!', 4]]);
    expect(f.state()).toMatchObject({ studioGenerated: sound, studioFilename: 'door_creak_', studioGenerating: false });

    await f.controller.handleStudioPlay();
    expect(f.urls.made).toEqual([[[0x49, 0x44, 0x33], 'audio/mpeg']]);
    expect(f.players.played).toEqual(['blob:1']);
    expect(f.state().studioPlaying).toBe(true);
    await f.controller.handleStudioPlay();
    expect(f.state().studioPlaying).toBe(false);
    await f.controller.handleStudioPlay();
    expect(f.urls.revoked).toEqual(['blob:1']);
    f.players.end('blob:2');
    expect(f.state().studioPlaying).toBe(false);

    await f.controller.handleStudioSaveToCloud();
    expect(f.calls.filter(([n]) => n === 'cloudUploadFileFromPath')).toEqual([]);
    f.controller.sessionChanged(SESSION);
    f.controller.setStudioFilename('Door.MP3');
    await f.controller.handleStudioSaveToCloud();
    expect(f.calls.slice(-2)).toEqual([
      ['cloudUploadFileFromPath', '/data/generated/effect_1.mp3', 'studio/Door.mp3', 'T'],
      ['cloudListFiles', 'studio/', 'T'],
    ]);
    expect(f.state()).toMatchObject({
      studioSaveSuccess: true,
      studioSaving: false,
      studioFiles: [file('studio/door_creak_.mp3')],
    });

    // A new generation drops the sound, its player and its address.
    await f.controller.handleStudioPlay();
    await f.controller.handleStudioGenerate();
    expect(f.urls.revoked).toEqual(['blob:1', 'blob:2', 'blob:3']);
    expect(f.state()).toMatchObject({ studioPlaying: false, studioSaveSuccess: false });
    f.controller.dispose();
  });

  it('shows generation and saving failures, and releases everything when it goes', async () => {
    const f = audioFixture({
      elevenlabsGenerateSound: '!Please describe the sound effect in a bit more detail.',
      cloudUploadFileFromPath: '!Upload failed (HTTP 403 Forbidden): denied',
      cloudListFiles: '!HTTP 500 Internal Server Error',
    });
    f.controller.setStudioPrompt('boo');
    await f.controller.handleStudioGenerate();
    expect(f.state()).toMatchObject({
      studioError: 'Please describe the sound effect in a bit more detail.',
      studioGenerated: null,
      studioGenerating: false,
    });

    f.controller.sessionChanged(SESSION);
    f.controller.store.setState({ studioGenerated: sound, studioFilename: 'boo' });
    await f.controller.handleStudioSaveToCloud();
    expect(f.state()).toMatchObject({
      studioError: 'Upload failed (HTTP 403 Forbidden): denied',
      studioSaving: false,
      studioSaveSuccess: false,
    });
    await f.controller.loadStudioFiles('T');
    expect(f.state()).toMatchObject({ studioFilesError: 'HTTP 500 Internal Server Error', studioFilesLoading: false });

    f.controller.store.setState({ studioFilename: '  ' });
    const before = f.calls.length;
    await f.controller.handleStudioSaveToCloud();
    expect(f.calls).toHaveLength(before);

    await f.controller.handleSubLocalPlay('a.mp3');
    await f.controller.handleStudioPlay();
    f.controller.dispose();
    expect(f.players.stopped).toEqual([`${PUBLIC_AUDIO_BASE}a.mp3`, 'blob:1']);
    expect(f.urls.revoked).toEqual(['blob:1']);
  });
});
