// The DMX fixtures: the list of fixtures with their channel maps and the
// lightning generator, the field that adds one by its address, and the DMX
// timeline with a row for each fixture's channel.

import { useShowEditor } from '../../hooks/useShowEditor';
import type { TimelineInteraction } from '../../hooks/useTimelineInteraction';
import type { TimelineView } from '../../hooks/useTimelineView';
import type { DmxChannelKey, DmxFixture } from '../../show/model';
import { FieldButton } from '../controls/FieldButton';
import { Field } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { LaneTrack, TimelineGrid, TimelineRuler, type TimelineFrame } from './Timeline';

const CHANNELS: ReadonlyArray<readonly [DmxChannelKey, string]> = [
  ['red', 'Red'],
  ['green', 'Green'],
  ['blue', 'Blue'],
  ['white', 'White'],
  ['dimmer', 'Dimmer'],
  ['strobe', 'Strobe'],
  ['speed', 'Speed'],
];

export function DmxSection({
  fixtures,
  open,
  toggle,
  intensity,
  setIntensity,
  interaction,
  frame,
  dmxLanes,
  heading,
}: {
  fixtures: DmxFixture[];
  open: boolean;
  toggle: () => void;
  intensity: number;
  setIntensity: (n: number) => void;
  interaction: TimelineInteraction;
  frame: TimelineFrame;
  dmxLanes: TimelineView['timelineLanes'];
  heading: string;
}) {
  const addressInput = useShowEditor((s) => s.dmxAddressInput);
  const setAddressInput = useShowEditor((s) => s.setDmxAddressInput);
  const count = fixtures.length;
  return (
    <div className="dmx-section">
      <button type="button" className="section-toggle" aria-expanded={open} onClick={toggle}>
        {open ? '▾' : '▸'} DMX Fixtures
        {count > 0 && <span className="count">{` ${count} ${count === 1 ? 'fixture' : 'fixtures'}`}</span>}
      </button>
      {open && (
        <div className="dmx-body">
          <div className="chips">
            {fixtures.map((f) => (
              <span key={f.address} className="chip">
                {`${f.name} (${f.address})`}
                <button
                  type="button"
                  title="Remove fixture"
                  aria-label={`Remove fixture ${f.name}`}
                  onClick={() => interaction.handleRemoveDmxDevice(f.address)}
                >
                  ×
                </button>
              </span>
            ))}
          </div>
          {fixtures.map((f) => (
            <div key={f.address} className="dmx-channels" aria-label={`${f.name} channels`} role="group">
              <h4>{`${f.name} channels`}</h4>
              <label className="checkbox">
                <input
                  type="checkbox"
                  checked={f.hasWhite === true}
                  onChange={(e) => interaction.handleSetDmxHasWhite(f.address, e.target.checked)}
                />
                Has white channel
              </label>
              <label className="field">
                <span>Intensity</span>
                <input
                  type="range"
                  aria-label="Intensity"
                  min={1}
                  max={10}
                  step={1}
                  value={intensity}
                  onChange={(e) => setIntensity(Number(e.target.value))}
                />
                <span>{intensity}</span>
              </label>
              <button type="button" onClick={() => interaction.handleGenerateLightning(f.address, intensity)}>
                ⚡ Generate Lightning
              </button>
              <div className="dmx-map">
                {CHANNELS.map(([key, label]) => (
                  <Field key={key} label={label}>
                    <TextInput
                      type="number"
                      min={0}
                      max={512}
                      step={1}
                      placeholder="—"
                      value={f.channelMap?.[key] ?? ''}
                      onChange={(e) => {
                        const v = e.target.value === '' ? undefined : Number(e.target.value);
                        interaction.handleUpdateDmxChannelMap(f.address, { ...(f.channelMap ?? {}), [key]: v });
                      }}
                    />
                  </Field>
                ))}
              </div>
            </div>
          ))}
          <div className="dmx-add">
            <TextInput
              type="number"
              min={1}
              max={512}
              placeholder="Addr 1–512"
              aria-label="DMX address"
              value={addressInput}
              onChange={(e) => setAddressInput(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && interaction.handleAddDmxDevice()}
            />
            <FieldButton disabled={addressInput === ''} onClick={interaction.handleAddDmxDevice}>
              Add Fixture
            </FieldButton>
          </div>
        </div>
      )}
      {dmxLanes.length > 0 && (
        <div className="dmx-timeline">
          <h3>DMX Timeline</h3>
          <TimelineGrid frame={frame} label="DMX Timeline" ruler={<TimelineRuler frame={frame} heading={heading} />}>
            {dmxLanes.map((lane) => (
              <div key={lane.id}>
                {lane.tone === 'dmx-red' && (
                  <div
                    className="timeline-row dmx-fixture-header"
                    style={{ gridTemplateColumns: frame.gridTemplateColumns }}
                  >
                    <div className="timeline-label-cell">
                      <strong>{lane.note}</strong>
                      <span className="lane-note">{`DMX addr ${lane.target.kind === 'dmx-red' ? lane.target.address : ''}`}</span>
                    </div>
                    <div />
                  </div>
                )}
                <div className="timeline-row" style={{ gridTemplateColumns: frame.gridTemplateColumns }}>
                  <div className="timeline-label-cell">
                    <span>{lane.label}</span>
                    <span className="lane-note">{lane.note}</span>
                  </div>
                  <LaneTrack
                    lane={lane}
                    markers={frame.markers}
                    lengthSeconds={frame.lengthSeconds}
                    gridLines={false}
                    clipLabels={false}
                  />
                </div>
              </div>
            ))}
          </TimelineGrid>
        </div>
      )}
    </div>
  );
}
