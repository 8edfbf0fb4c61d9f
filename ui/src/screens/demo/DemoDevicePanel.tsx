// The Demo Device tab: a banner, the run and stop buttons, the simulated
// front panel whose lamps follow the outputs, and the two audio slots.

import { useRef } from 'react';

import { useDemoAudioSlots } from '../../demo/audio-slots';
import { DEMO_PANEL_ASPECT, DEMO_PANEL_PICTURE } from '../../demo/data';
import { DEMO_DEVICE_ID } from '../../constants/demo';
import { audioFolderNote, panelPicture, panelProgramFile } from '../../demo/panel';
import type { AudioSlot } from '../../demo/simulator';
import { showTabLabel } from '../../devices/controller-file';
import { useShowEditor } from '../../hooks/useShowEditor';
import { demoSimulator } from '../../routes';
import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { simulatedStateOf } from '../../stores/demo-playback-store';
import { useDemoPlaybackStore, useDeviceDataStore } from '../../stores';
import { triggerFileIndex, type Show } from '../../show/model';

const PROGRAMS = ['trigger1.json', 'trigger2.json'];

const logFailure = (action: string) => (e: unknown) => console.warn(`[demo-panel] ${action} failed:`, e);

export function DemoDevicePanel() {
  const ops = useDeviceOperations();
  const { selectedShowFilename } = useShowEditor();
  const controller = useDeviceDataStore((s) => s.controllerByDevice[DEMO_DEVICE_ID]);
  const file = panelProgramFile(selectedShowFilename);
  const doc = useDeviceDataStore((s) => s.deviceShowCache[DEMO_DEVICE_ID]?.[file]);
  const byDevice = useDemoPlaybackStore((s) => s.byDevice);
  const state = simulatedStateOf(byDevice, DEMO_DEVICE_ID);
  const show = (doc?.shows?.[0] ?? null) as Show | null;
  const picture = panelPicture(controller, show, state);

  return (
    <section className="demo-panel" aria-label="Demo Device">
      <p className="demo-banner">
        <strong>Demo Controller</strong> A simulated Qorvi Vask — no hardware is connected. The outputs below light in
        step with the running trigger.
      </p>
      <div className="demo-buttons">
        {PROGRAMS.map((p) => (
          <button
            key={p}
            type="button"
            onClick={() => {
              const index = triggerFileIndex(p);
              if (index !== null) ops.runTrigger(index).catch(logFailure('run trigger'));
            }}
          >
            {`▶ ${showTabLabel(p)}`}
          </button>
        ))}
        <button type="button" onClick={() => ops.stopShow().catch(logFailure('stop'))}>
          ■ Stop
        </button>
        <button
          type="button"
          title="Start the ambient program — Status 1 goes green"
          onClick={() => ops.runShow().catch(logFailure('ambient on'))}
        >
          Ambient on
        </button>
        <button
          type="button"
          title="Stop the ambient program"
          onClick={() => ops.audioControl('stop').catch(logFailure('ambient off'))}
        >
          Ambient off
        </button>
      </div>
      {picture && (
        <div className="panel-live">
          <div
            className="panel-picture"
            role="img"
            aria-label={picture.label}
            style={{
              aspectRatio: `${DEMO_PANEL_ASPECT.width} / ${DEMO_PANEL_ASPECT.height}`,
              backgroundImage: `url(${DEMO_PANEL_PICTURE})`,
            }}
          >
            {picture.outputs.map((lamp) => (
              <Lamp key={lamp.k} lamp={lamp} colour={lamp.lit ? 'red' : null} />
            ))}
            <Lamp lamp={picture.play} colour={picture.play.colour} />
            {picture.status.map((lamp, i) => (
              <Lamp key={i} lamp={lamp} colour={lamp.colour} />
            ))}
          </div>
          <div className="panel-readout" aria-label="Panel readout">
            <strong>{picture.running ? 'Running' : 'Ready'}</strong>
            {picture.running ? (
              <>
                <span>{picture.programLabel}</span>
                <span>
                  {`${(state.position ?? 0).toFixed(1)}s`}
                  {state.duration ? ` / ${state.duration.toFixed(1)}s` : ''}
                </span>
                <progress max={1} value={picture.progress} />
              </>
            ) : (
              <span className="hint">Open the Show Editor and press Play to run a trigger.</span>
            )}
            {state.ambient && <span>Ambient playing</span>}
          </div>
          <ol className="panel-legend" aria-label="Panel legend">
            {picture.outputs.map((lamp) => (
              <li key={lamp.k} className={lamp.lit ? 'lit' : ''}>
                <span className="legend-number">{lamp.k}</span> {lamp.name}
              </li>
            ))}
          </ol>
        </div>
      )}
      <DemoAudioRows />
    </section>
  );
}

function Lamp({ lamp, colour }: { lamp: { x: number; y: number; r: number }; colour: string | null }) {
  return (
    <span
      className={`panel-lamp${colour ? ` lit ${colour}` : ''}`}
      style={{
        left: `${lamp.x}%`,
        top: `${lamp.y}%`,
        width: `${lamp.r * 2}%`,
        aspectRatio: '1',
      }}
    />
  );
}

const SLOTS: ReadonlyArray<readonly [AudioSlot, string, string]> = [
  ['ambient', 'Ambient track', 'Loops on this computer while the ambient program runs.'],
  [
    'trigger',
    'Trigger sound',
    "Plays when a trigger runs, following the show's audio lane. With no audio clips it plays once from the start.",
  ],
];

export function DemoAudioRows() {
  const names = useDemoAudioSlots((s) => s.names);
  const setName = useDemoAudioSlots((s) => s.setName);
  const choose = (slot: AudioSlot, file: File | null) => {
    demoSimulator().chooseSlotFile(slot, file);
    setName(slot, file ? file.name : null);
  };
  return (
    <div className="demo-audio" aria-label="Audio" role="group">
      <h3>Audio</h3>
      {SLOTS.map(([slot, title, note]) => (
        <AudioRow key={slot} slot={slot} title={title} note={note} name={names[slot]} choose={choose} />
      ))}
      <p className="hint">{audioFolderNote(null, 0)}</p>
      <p className="hint">
        Audio plays locally and is never uploaded or sent to a device. Files are held for this session only.
      </p>
    </div>
  );
}

function AudioRow({
  slot,
  title,
  note,
  name,
  choose,
}: {
  slot: AudioSlot;
  title: string;
  note: string;
  name: string | null;
  choose: (slot: AudioSlot, file: File | null) => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <div className="demo-audio-row" data-slot={slot}>
      <div>
        <strong>{title}</strong>
        <p className="hint">{note}</p>
      </div>
      <label className="file-picker">
        <span>{name ? 'Change…' : 'Set MP3…'}</span>
        <input
          ref={input}
          type="file"
          accept="audio/mpeg,audio/*,.mp3"
          aria-label={`${title} file`}
          onChange={(e) => {
            const file = e.target.files?.[0] ?? null;
            if (file) choose(slot, file);
            // Reset, so that the same file can be picked again.
            e.target.value = '';
          }}
        />
      </label>
      {name ? (
        <>
          <span className="demo-audio-name" title={name}>
            {name}
          </span>
          <button type="button" onClick={() => choose(slot, null)}>
            Clear
          </button>
        </>
      ) : (
        <span className="hint">No file set</span>
      )}
    </div>
  );
}
