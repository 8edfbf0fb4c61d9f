// Manual Testing's LED Strip sub-tab: state, pattern, speed, solid colour
// fill, strip length and one pixel.

import { Field } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { PATTERN_NAMES, SWATCHES, lastPixel, ledStateLabel, maxPixels, patternOptionLabel, rgbText } from './led-strip';
import { useLedStripControls } from './useLedStripControls';

const STATES: ReadonlyArray<[number, string]> = [
  [0, 'Off'],
  [1, 'On'],
  [2, 'Random'],
];

export function LedStripTab({
  timelineDeviceId,
  canControl,
}: {
  timelineDeviceId: string | null;
  canControl: boolean;
}) {
  const led = useLedStripControls();
  const off = !timelineDeviceId || !canControl;
  const state = led.ledState;
  const max = maxPixels(state);
  const last = lastPixel(state?.count ?? 0);
  const fillOff = off || led.ledFilling;

  return (
    <div className="mt-controls led-strip">
      <section className="panel mt-section" aria-label="State">
        <h3>State</h3>
        <div className="mt-row">
          {STATES.map(([n, label]) => (
            <button
              key={n}
              type="button"
              className={state?.state === n ? 'active' : undefined}
              aria-pressed={state?.state === n}
              disabled={off}
              onClick={() => void led.handleLedSetState(n)}
            >
              {label}
            </button>
          ))}
          <span className="mt-status">
            {ledStateLabel(state, led.ledLoading)}
            {state?.source && ` · ${state.source}`}
          </span>
          {state?.source === 'solid' && state.solidColor && (
            <span className="mt-active-color">
              <span className="mt-swatch" style={{ background: rgbText(...state.solidColor) }} />
              <span className="hint">Active: {rgbText(...state.solidColor)}</span>
            </span>
          )}
          <button type="button" disabled={off} onClick={() => void led.handleGetLedState()}>
            ↺ Refresh
          </button>
        </div>
      </section>

      <section className="panel mt-section" aria-label="Pattern">
        <h3>Pattern</h3>
        <div className="mt-row">
          <select
            aria-label="Pattern"
            disabled={off}
            value={state?.pattern ?? 0}
            onChange={(e) => void led.handleLedSetPattern(Number(e.target.value))}
          >
            {PATTERN_NAMES.map((_, n) => (
              <option key={n} value={n}>
                {patternOptionLabel(n)}
              </option>
            ))}
          </select>
          <button type="button" disabled={off} onClick={() => void led.handleLedSpeedSlower()}>
            − Slower
          </button>
          <button type="button" disabled={off} onClick={() => void led.handleLedSpeedFaster()}>
            + Faster
          </button>
          <span className="mt-status">Speed: {(state?.speed ?? 1).toFixed(2)}×</span>
        </div>
      </section>

      <section className="panel mt-section" aria-label="Solid Colors">
        <h3>Solid Colors{led.ledFilling && <span className="mt-busy"> Filling…</span>}</h3>
        <div className="mt-swatches">
          {SWATCHES.map(({ name, rgb }) => (
            <button
              key={name}
              type="button"
              className="mt-swatch-button"
              title={`Fill strip — ${name}`}
              aria-label={`Fill strip — ${name}`}
              disabled={fillOff}
              style={{ background: rgbText(...rgb) }}
              onClick={() => void led.handleLedFillColor(...rgb)}
            />
          ))}
        </div>
        <div className="mt-row">
          <label className="field">
            <span>Custom</span>
            <input
              type="color"
              aria-label="Custom"
              disabled={fillOff}
              value={led.solidPickerColor}
              onChange={(e) => led.setSolidPickerColor(e.target.value)}
            />
          </label>
          <span className="mt-swatch" style={{ background: led.solidPickerColor }} />
          <button type="button" disabled={fillOff} onClick={() => void led.handleLedFillPickerColor()}>
            Fill Strip
          </button>
        </div>
        <p className="hint">Fills the entire strip with one color and holds it (single LED_ON command).</p>
      </section>

      <section className="panel mt-section" aria-label="Strip Length">
        <h3>Strip Length</h3>
        <div className="mt-row">
          <Field label={`Pixel count (1–${max})`}>
            <TextInput
              type="number"
              min={1}
              max={max}
              disabled={off}
              value={led.countInput}
              onChange={(e) => led.setCountInput(e.target.value)}
            />
          </Field>
          <span className="mt-status">Current: {state?.count ?? 0} px</span>
          <button type="button" disabled={off || led.countInput < 1} onClick={() => void led.handleLedSetCount()}>
            Apply
          </button>
        </div>
        <p className="hint">
          Sets the NeoPixel strip length on the device (persisted, applied live). Max {max} px (power/wiring budget).
        </p>
      </section>

      <section className="panel mt-section" aria-label="Set Individual Pixel">
        <h3>Set Individual Pixel</h3>
        <div className="mt-row">
          <Field label={`Pixel (0–${last})`}>
            <TextInput
              type="number"
              min={0}
              max={last}
              disabled={off}
              value={led.pixelIndex}
              onChange={(e) => led.setPixelIndex(e.target.value)}
            />
          </Field>
          {(
            [
              ['Red', led.pixelR, led.setPixelR],
              ['Green', led.pixelG, led.setPixelG],
              ['Blue', led.pixelB, led.setPixelB],
            ] as const
          ).map(([label, value, set]) => (
            <label key={label} className="field">
              <span>
                {label} {value}
              </span>
              <input
                type="range"
                min={0}
                max={255}
                step={1}
                aria-label={label}
                disabled={off}
                value={value}
                onChange={(e) => set(e.target.value)}
              />
            </label>
          ))}
          <span className="mt-swatch" style={{ background: rgbText(led.pixelR, led.pixelG, led.pixelB) }} />
          <button type="button" disabled={off} onClick={() => void led.handleLedSetPixel()}>
            Set Pixel
          </button>
        </div>
        <p className="hint">
          Setting a pixel switches the strip to On mode. Pixels are overwritten on the next pattern tick unless state is
          On (static).
        </p>
      </section>
    </div>
  );
}
