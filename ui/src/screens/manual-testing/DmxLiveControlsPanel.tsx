// Manual Testing's DMX sub-tab: live dimmer, colour and strobe of the fixture
// at DMX address 1.

import { Field } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { STROBE_DURATION_RANGE, STROBE_HZ_RANGE, durationHint } from './dmx';
import { useDmxLiveControls } from './useDmxLiveControls';

export function DmxLiveControlsPanel() {
  const dmx = useDmxLiveControls();
  const off = !dmx.canControl;
  const { red: r, green: g, blue: b, white: w } = dmx;
  const colour = (change: Partial<Record<'r' | 'g' | 'b' | 'w', number>>) =>
    dmx.handleDmxColorChange(change.r ?? r, change.g ?? g, change.b ?? b, change.w ?? w);

  return (
    <section className="panel mt-section dmx-live" aria-label="DMX Live Controls">
      <h3>DMX Live Controls</h3>
      <div className="mt-row">
        <label className="field">
          <span>Dimmer {dmx.dimmer}</span>
          <input
            type="range"
            aria-label="Dimmer"
            min={0}
            max={255}
            step={1}
            disabled={off}
            value={dmx.dimmer}
            onChange={(e) => dmx.handleDmxDimmerChange(Number(e.target.value))}
          />
        </label>
      </div>
      <div className="mt-row">
        {(
          [
            ['Red', 'r', r],
            ['Green', 'g', g],
            ['Blue', 'b', b],
            ['White', 'w', w],
          ] as const
        ).map(([label, key, value]) => (
          <label key={label} className="field">
            <span>
              {label} {value}
            </span>
            <input
              type="range"
              aria-label={label}
              min={0}
              max={255}
              step={1}
              disabled={off}
              value={value}
              onChange={(e) => colour({ [key]: Number(e.target.value) })}
            />
          </label>
        ))}
        <span className="mt-swatch" style={{ background: `rgb(${r},${g},${b})` }} />
      </div>
      <div className="mt-row">
        <button
          type="button"
          className={dmx.strobeActive ? 'active' : undefined}
          disabled={off}
          onClick={dmx.handleDmxStrobeToggle}
        >
          {dmx.strobeActive ? 'Strobe ON' : 'Strobe OFF'}
        </button>
        <Field label={`Duration ${durationHint(dmx.strobeDuration)}`}>
          <TextInput
            type="number"
            aria-label="Duration"
            min={STROBE_DURATION_RANGE[0]}
            max={STROBE_DURATION_RANGE[1]}
            disabled={off}
            value={dmx.strobeDuration}
            onChange={(e) => dmx.handleDmxStrobeDurationChange(e.target.value)}
          />
        </Field>
        <Field label={`Speed ${dmx.strobeHz}Hz`}>
          <TextInput
            type="number"
            aria-label="Speed"
            min={STROBE_HZ_RANGE[0]}
            max={STROBE_HZ_RANGE[1]}
            disabled={off}
            value={dmx.strobeHz}
            onChange={(e) => dmx.handleDmxStrobeHzChange(e.target.value)}
          />
        </Field>
        <button type="button" disabled={off} onClick={dmx.handleDmxStrobeUseColorToggle}>
          {dmx.strobeUseColor ? 'Color' : 'White'}
        </button>
        <button type="button" disabled={off} onClick={dmx.handleDmxAllOff}>
          All FX Off
        </button>
      </div>
    </section>
  );
}
