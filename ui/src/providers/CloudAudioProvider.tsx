// The public audio library, personal playback and the sound studio, played
// through the page's audio elements.

import { useEffect, useState, type ReactNode } from 'react';

import { bridge } from '../bridge';
import { useControllerValue } from '../hooks/useControllerValue';
import { requiredContext } from '../hooks/context';
import {
  createCloudAudioController,
  type CloudAudioOperations,
  type CloudAudioState,
  type ObjectUrls,
  type PlayerFactory,
} from '../interface-cloud/audio-controller';
import { useCloudSession } from './CloudSessionProvider';

export type CloudAudioValue = CloudAudioState & CloudAudioOperations;

const cloudAudio = requiredContext<CloudAudioValue>('useCloudAudio must be used within CloudAudioProvider');
export const useCloudAudio = cloudAudio.use;

/** One audio element per playback. */
export const pagePlayer: PlayerFactory = (src, events) => {
  const audio = new Audio(src);
  audio.addEventListener('ended', () => events.ended());
  audio.addEventListener('error', () => events.failed());
  return {
    play: () => audio.play(),
    stop: () => {
      audio.pause();
      audio.removeAttribute('src');
    },
  };
};

export const pageObjectUrls: ObjectUrls = {
  create: (bytes, type) => URL.createObjectURL(new Blob([bytes as BlobPart], { type })),
  revoke: (url) => URL.revokeObjectURL(url),
};

export function CloudAudioProvider({ children }: { children: ReactNode }) {
  const { session } = useCloudSession();
  const [controller] = useState(() =>
    createCloudAudioController({ bridge, player: pagePlayer, objectUrls: pageObjectUrls }),
  );
  useEffect(() => controller.sessionChanged(session), [controller, session]);
  useEffect(() => () => controller.dispose(), [controller]);
  const value: CloudAudioValue = useControllerValue(controller, ['sessionChanged', 'dispose']);
  return <cloudAudio.Context.Provider value={value}>{children}</cloudAudio.Context.Provider>;
}
