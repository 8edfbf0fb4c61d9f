// The names of the MP3 files picked for the demo device's two audio slots, for
// as long as the page lives (the simulator holds the files themselves).

import { create } from 'zustand';

import type { AudioSlot, ChosenNames } from './simulator';

interface AudioSlotNames {
  names: ChosenNames;
  setName(slot: AudioSlot, name: string | null): void;
}

export const useDemoAudioSlots = create<AudioSlotNames>()((set, get) => ({
  names: { ambient: null, trigger: null },
  setName(slot, name) {
    set({ names: { ...get().names, [slot]: name } });
  },
}));
