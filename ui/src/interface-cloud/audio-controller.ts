// The public audio library, playback of personal audio and the sound
// studio: the state of CloudAudioProvider and its operations over the
// injected commands, player factory and in-memory addresses.

import { createStore, type StoreApi } from 'zustand/vanilla';

import { errorText } from '../bridge/invoke';
import type { CloudFileInfo, GeneratedSound } from '../bridge/types';
import { PUBLIC_AUDIO_BASE } from '../constants/storage-keys';
import { shownName } from './files-controller';
import type { CloudSession } from './session-storage';

export const STUDIO_PREFIX = 'studio/';
const STUDIO_NAME_CHARS = 40;

export interface CloudAudioState {
  cloudAudioTab: 'personal' | 'subscription';
  subMp3Files: string[];
  subMp3Loading: boolean;
  subMp3Error: string | null;
  subLocallyPlayingFile: string | null;
  personalLocallyPlayingFile: string | null;
  studioPrompt: string;
  studioDuration: number;
  studioGenerating: boolean;
  studioError: string | null;
  studioGenerated: GeneratedSound | null;
  studioPlaying: boolean;
  studioFilename: string;
  studioSaving: boolean;
  studioSaveSuccess: boolean;
  studioFiles: CloudFileInfo[] | null;
  studioFilesLoading: boolean;
  studioFilesError: string | null;
}

export interface CloudAudioOperations {
  loadSubMp3Files(): Promise<void>;
  handleSubLocalPlay(name: string): Promise<void>;
  handlePersonalPlay(key: string): Promise<void>;
  handleStudioGenerate(): Promise<void>;
  handleStudioPlay(): Promise<void>;
  handleStudioSaveToCloud(): Promise<void>;
  loadStudioFiles(accessToken: string): Promise<void>;
  setCloudAudioTab(tab: CloudAudioState['cloudAudioTab']): void;
  setStudioPrompt(text: string): void;
  setStudioDuration(seconds: number): void;
  setStudioFilename(text: string): void;
  setStudioSaveSuccess(done: boolean): void;
}

/** One playback of an address; `ended` and `failed` report how it stopped by itself. */
export interface AudioPlayer {
  play(): Promise<void>;
  stop(): void;
}
export type PlayerFactory = (src: string, events: { ended(): void; failed(): void }) => AudioPlayer;

/** In-memory addresses for byte blocks. */
export interface ObjectUrls {
  create(bytes: Uint8Array, type: string): string;
  revoke(url: string): void;
}

export interface CloudAudioBridge {
  fetchMp3List(): Promise<string[]>;
  cloudGetDownloadUrl(key: string, accessToken: string): Promise<string>;
  cloudListFiles(prefix: string, accessToken: string): Promise<CloudFileInfo[]>;
  cloudUploadFileFromPath(filePath: string, s3Key: string, accessToken: string): Promise<CloudFileInfo>;
  elevenlabsGenerateSound(prompt: string, durationSeconds?: number | null): Promise<GeneratedSound>;
}

export interface CloudAudioController extends CloudAudioOperations {
  store: StoreApi<CloudAudioState>;
  sessionChanged(session: CloudSession | null): void;
  /** Stops the three players and releases the held address. */
  dispose(): void;
}

/** The public index's entries reduced to their names after the last "/", empty ones dropped. */
export function publicNames(entries: readonly unknown[]): string[] {
  return entries.flatMap((e) => (typeof e === 'string' && shownName(e) !== '' ? [shownName(e)] : []));
}

/**
 * The name proposed for a generated sound: the prompt's first 40 characters,
 * each run of characters other than A–Z, a–z, 0–9 as one "_", lower-cased;
 * "sound_effect" when no letter or digit is left.
 */
export function studioFilenameFor(prompt: string): string {
  const name = Array.from(prompt.trim())
    .slice(0, STUDIO_NAME_CHARS)
    .join('')
    .replace(/[^A-Za-z0-9]+/g, '_')
    .toLowerCase();
  return /[a-z0-9]/.test(name) ? name : 'sound_effect';
}

/** The key a studio sound is stored under: "studio/" + the name without a final ".mp3" (any case) + ".mp3". */
export const studioKeyFor = (name: string) => `${STUDIO_PREFIX}${name.trim().replace(/\.mp3$/i, '')}.mp3`;

/** The failure's own message, or null when it carries none. */
function messageOf(error: unknown): string | null {
  if (typeof error === 'string') return error !== '' ? error : null;
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const { message } = error as { message: unknown };
    return typeof message === 'string' && message !== '' ? message : null;
  }
  return null;
}

function base64Bytes(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

type Library = 'sub' | 'personal';
const PLAYING_KEY = { sub: 'subLocallyPlayingFile', personal: 'personalLocallyPlayingFile' } as const;

/** The public list's notices: none listed, and a failure that carries no message of its own. */
export interface PublicListTexts {
  empty: string;
  failed: string;
}
const LIBRARY_TEXTS: PublicListTexts = {
  empty: 'No files in subscription library.',
  failed: 'Failed to load subscription library.',
};

export function createCloudAudioController(deps: {
  bridge: CloudAudioBridge;
  player: PlayerFactory;
  objectUrls: ObjectUrls;
  texts?: PublicListTexts;
}): CloudAudioController {
  const texts = deps.texts ?? LIBRARY_TEXTS;
  const { bridge } = deps;
  const store = createStore<CloudAudioState>(() => ({
    cloudAudioTab: 'personal',
    subMp3Files: [],
    subMp3Loading: false,
    subMp3Error: null,
    subLocallyPlayingFile: null,
    personalLocallyPlayingFile: null,
    studioPrompt: '',
    studioDuration: 10,
    studioGenerating: false,
    studioError: null,
    studioGenerated: null,
    studioPlaying: false,
    studioFilename: '',
    studioSaving: false,
    studioSaveSuccess: false,
    studioFiles: null,
    studioFilesLoading: false,
    studioFilesError: null,
  }));
  const get = () => store.getState();
  const set = (patch: Partial<CloudAudioState>) => store.setState(patch);
  let session: CloudSession | null = null;
  const players: Record<Library | 'studio', AudioPlayer | null> = { sub: null, personal: null, studio: null };
  // Each toggle of a library takes a new turn; a reply for an older turn is dropped.
  const turns: Record<Library, number> = { sub: 0, personal: 0 };
  let studioUrl: string | null = null;

  function dropPlayer(which: Library | 'studio'): void {
    const player = players[which];
    players[which] = null;
    try {
      player?.stop();
    } catch {
      // A player that cannot stop is dropped all the same.
    }
  }

  function releaseStudioUrl(): void {
    if (studioUrl !== null) deps.objectUrls.revoke(studioUrl);
    studioUrl = null;
  }

  async function toggle(library: Library, item: string, address: () => Promise<string>): Promise<void> {
    const key = PLAYING_KEY[library];
    const wasPlaying = get()[key];
    dropPlayer(library);
    const turn = ++turns[library];
    if (wasPlaying === item) {
      set({ [key]: null });
      return;
    }
    const stopped = () => {
      if (turns[library] === turn) set({ [key]: null });
    };
    try {
      const src = await address();
      if (turns[library] !== turn) return;
      const player = deps.player(src, { ended: stopped, failed: stopped });
      players[library] = player;
      set({ [key]: item });
      await player.play();
    } catch {
      stopped();
    }
  }

  async function loadStudioFiles(accessToken: string): Promise<void> {
    set({ studioFilesLoading: true, studioFilesError: null });
    try {
      set({ studioFiles: await bridge.cloudListFiles(STUDIO_PREFIX, accessToken) });
    } catch (e) {
      set({ studioFilesError: errorText(e) });
    } finally {
      set({ studioFilesLoading: false });
    }
  }

  return {
    store,
    sessionChanged(next) {
      session = next;
    },
    dispose() {
      dropPlayer('sub');
      dropPlayer('personal');
      dropPlayer('studio');
      releaseStudioUrl();
    },

    async loadSubMp3Files() {
      set({ subMp3Loading: true, subMp3Error: null });
      try {
        const names = publicNames(await bridge.fetchMp3List());
        set({ subMp3Files: names, subMp3Error: names.length === 0 ? texts.empty : null });
      } catch (e) {
        set({ subMp3Error: messageOf(e) ?? texts.failed });
      } finally {
        set({ subMp3Loading: false });
      }
    },

    handleSubLocalPlay: (name) => toggle('sub', name, async () => PUBLIC_AUDIO_BASE + name),

    async handlePersonalPlay(key) {
      const current = session;
      if (!current) return;
      await toggle('personal', key, () => bridge.cloudGetDownloadUrl(key, current.accessToken));
    },

    async handleStudioGenerate() {
      const prompt = get().studioPrompt.trim();
      if (!prompt) return;
      dropPlayer('studio');
      releaseStudioUrl();
      set({
        studioPlaying: false,
        studioGenerated: null,
        studioSaveSuccess: false,
        studioError: null,
        studioGenerating: true,
      });
      try {
        const sound = await bridge.elevenlabsGenerateSound(prompt, get().studioDuration);
        set({ studioGenerated: sound, studioFilename: studioFilenameFor(prompt) });
      } catch (e) {
        set({ studioError: errorText(e) });
      } finally {
        set({ studioGenerating: false });
      }
    },

    async handleStudioPlay() {
      if (get().studioPlaying) {
        dropPlayer('studio');
        set({ studioPlaying: false });
        return;
      }
      const sound = get().studioGenerated;
      if (!sound) return;
      releaseStudioUrl();
      let player: AudioPlayer | null = null;
      const stopped = () => {
        if (players.studio === player) set({ studioPlaying: false });
      };
      try {
        studioUrl = deps.objectUrls.create(base64Bytes(sound.audio_b64), 'audio/mpeg');
        player = deps.player(studioUrl, { ended: stopped, failed: stopped });
        players.studio = player;
        set({ studioPlaying: true });
        await player.play();
      } catch (e) {
        if (players.studio === player) set({ studioPlaying: false, studioError: errorText(e) });
      }
    },

    async handleStudioSaveToCloud() {
      const { studioGenerated: sound, studioFilename } = get();
      const current = session;
      if (!sound || !current || studioFilename.trim() === '') return;
      set({ studioSaving: true, studioSaveSuccess: false, studioError: null });
      try {
        await bridge.cloudUploadFileFromPath(sound.temp_path, studioKeyFor(studioFilename), current.accessToken);
        await loadStudioFiles(current.accessToken);
        set({ studioSaveSuccess: true });
      } catch (e) {
        set({ studioError: errorText(e) });
      } finally {
        set({ studioSaving: false });
      }
    },

    loadStudioFiles,
    setCloudAudioTab: (cloudAudioTab) => set({ cloudAudioTab }),
    setStudioPrompt: (studioPrompt) => set({ studioPrompt }),
    setStudioDuration: (studioDuration) => set({ studioDuration }),
    setStudioFilename: (studioFilename) => set({ studioFilename }),
    setStudioSaveSuccess: (studioSaveSuccess) => set({ studioSaveSuccess }),
  };
}
