// What the demo device's front panel shows for a simulated output picture:
// which lamps are lit and in what colour, the picture's label and the readout.

import { controllerOutputs, showTabLabel } from '../devices/controller-file';
import { isJsonObject } from '../bridge/json';
import type { Show } from '../show/model';
import { DEMO_OUTPUT_LAMPS, DEMO_PLAY_LAMP, DEMO_STATUS_LAMPS, type PanelLamp } from './data';
import type { SimulatedOutputState } from '../stores/demo-playback-store';

export interface OutputLamp extends PanelLamp {
  k: number;
  outputId: string;
  name: string;
  lit: boolean;
}

export interface PanelPicture {
  outputs: OutputLamp[];
  play: PanelLamp & { colour: 'white' | 'green' | 'blue' | null };
  status: Array<PanelLamp & { colour: 'green' | null }>;
  running: boolean;
  progress: number;
  programLabel: string;
  label: string;
}

/** n of a program file /trigger<n>.json or /trigger-<n>.json (any case), else null. */
export function programNumber(file: string | null | undefined): number | null {
  const m = /^\/?trigger-?(\d+)\.json$/i.exec(file ?? '');
  return m ? Number(m[1]) : null;
}

function outputName(show: Show | null, k: number): string {
  const output = show?.outputs?.find((o) => isJsonObject(o) && o.outputId === `output-${k}`) ?? show?.outputs?.[k - 1];
  const name = typeof output?.name === 'string' ? output.name.trim() : '';
  return name || `Output ${k}`;
}

/** The panel for a controller record, the program's show and the simulated state; null without outputs. */
export function panelPicture(controller: unknown, show: Show | null, state: SimulatedOutputState): PanelPicture | null {
  const r = controllerOutputs(controller).length;
  if (r === 0) return null;
  const outputs = DEMO_OUTPUT_LAMPS.slice(0, r).map((lamp, i) => {
    const k = i + 1;
    const outputId = `output-${k}`;
    return { ...lamp, k, outputId, name: outputName(show, k), lit: state.active.includes(outputId) };
  });
  const running = state.position !== null;
  const progress = running && state.duration ? Math.min(1, (state.position ?? 0) / state.duration) : 0;
  const n = programNumber(state.program);
  const playColour = !running ? null : n === 1 ? 'green' : n === 2 ? 'blue' : 'white';
  const programLabel = showTabLabel(state.program);
  const lit = outputs.filter((o) => o.lit).map((o) => o.name);
  const label =
    (running
      ? `Qorvi Vask panel — running ${programLabel}; firing ${lit.length > 0 ? lit.join(', ') : 'nothing'}`
      : 'Qorvi Vask panel — idle') + (state.ambient ? '; ambient playing' : '');
  return {
    outputs,
    play: { ...DEMO_PLAY_LAMP, colour: playColour },
    status: [
      { ...(DEMO_STATUS_LAMPS[0] as PanelLamp), colour: state.ambient ? 'green' : null },
      { ...(DEMO_STATUS_LAMPS[1] as PanelLamp), colour: null },
    ],
    running,
    progress,
    programLabel,
    label,
  };
}

/** The file the panel follows: the editor's file unless it is show.json, else trigger1.json. */
export function panelProgramFile(selectedShowFilename: string | null | undefined): string {
  return selectedShowFilename && selectedShowFilename !== 'show.json' ? selectedShowFilename : 'trigger1.json';
}

export function audioFolderNote(folder: string | null, trackCount: number): string {
  return folder
    ? `Or browse the folder "${folder}" (${trackCount} ${trackCount === 1 ? 'track' : 'tracks'}) from the Ambient Audio / Trigger Audio dialogs with storage set to Local Computer.`
    : 'You can also load a whole folder: open the Ambient Audio or Trigger Audio dialog and set storage to Local Computer.';
}
