// The Show Editor's options of one output lane: its PWM frequency in the show,
// the output's over-current threshold stored on the device, and a live test
// that switches the output and reads its draw.

import { useEffect, useRef, useState } from 'react';

import { errorText } from '../../bridge/invoke';
import {
  amperageForOutput,
  ampsText,
  applyThreshold,
  outputNumber,
  parseOutputAmperage,
  readThresholds,
  snapshotAmperage,
  thresholdFieldText,
  type AmperageMap,
} from '../../devices/manual-outputs';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { thresholdRoad } from '../../hooks/useManualTestingControls';
import { RouteUnsupportedError } from '../../routes/errors';
import { TextInput } from '../controls/TextInput';
import { Modal, ModalHeader } from '../dialogs/Modal';

export function OutputOptionsDialog(props: {
  outputLabel: string;
  position: number;
  outputId: string;
  pwmFreqHz: number | undefined;
  canControl: boolean;
  onChangePwmFreq: (hz: number) => void;
  onClose: () => void;
}) {
  const { timelineDeviceId } = useDeviceControlGate();
  const hz = props.pwmFreqHz ?? 0;
  return (
    <Modal label={`Output options: ${props.outputLabel}`} onClose={props.onClose} className="output-options-dialog">
      <ModalHeader eyebrow="Output options" title={props.outputLabel} close={props.onClose} />
      <div className="modal-body">
        <section className="output-options-section">
          <h3>PWM frequency (Hz)</h3>
          <div className="pwm-field">
            <TextInput
              type="number"
              min={0}
              max={100}
              step={1}
              aria-label="PWM frequency (Hz)"
              value={hz}
              onChange={(e) => {
                const n = Number(e.target.value);
                if (e.target.value.trim() !== '' && Number.isFinite(n) && n >= 0) props.onChangePwmFreq(n);
              }}
            />
            <button
              type="button"
              aria-label="Raise the PWM frequency"
              disabled={hz >= 100}
              onClick={() => props.onChangePwmFreq(Math.min(100, hz + 1))}
            >
              ▲
            </button>
            <button
              type="button"
              aria-label="Lower the PWM frequency"
              disabled={hz <= 0}
              onClick={() => props.onChangePwmFreq(Math.max(0, hz - 1))}
            >
              ▼
            </button>
          </div>
          <p className="hint">
            Set to 0 for standard on/off. Values above 0 enable PWM mode — the output will switch at this frequency
            while active, appearing as an orange event on the timeline.
          </p>
        </section>
        <section className="output-options-section">
          <h3>Overcurrent threshold (A)</h3>
          <OutputThresholdField deviceId={timelineDeviceId} outputIndex={props.position} disabled={!props.canControl} />
        </section>
        <section className="output-options-section">
          <h3>Live test</h3>
          <OutputLiveTest deviceId={timelineDeviceId} outputId={props.outputId} disabled={!props.canControl} />
        </section>
        <div className="modal-actions">
          <button type="button" onClick={props.onClose}>
            Done
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function OutputThresholdField({
  deviceId,
  outputIndex,
  disabled,
}: {
  deviceId: string | null;
  outputIndex: number;
  disabled: boolean;
}) {
  const ops = useDeviceOperations();
  const { route } = useDeviceControlGate();
  const isBle = route === 'ble';
  const [thresholds, setThresholds] = useState<number[] | null>(null);
  const [value, setValue] = useState('');
  const [reading, setReading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const generation = useRef(0);

  const read = async () => {
    if (!deviceId) return;
    const mine = ++generation.current;
    setError(null);
    setReading(true);
    const result = await readThresholds(thresholdRoad(deviceId, isBle, ops));
    if (mine !== generation.current) return;
    setReading(false);
    if ('thresholds' in result) {
      setThresholds(result.thresholds);
      setValue(thresholdFieldText(result.thresholds, outputIndex));
    } else {
      setThresholds(null);
      setError(result.error);
    }
  };
  useEffect(() => {
    setThresholds(null);
    setNote(null);
    void read();
    return () => {
      generation.current++;
    };
    // The field reads again when the device, the output's position or the route changes.
  }, [deviceId, outputIndex, route]);

  if (!deviceId) return <p className="hint">Connect to the device to set the threshold.</p>;

  const apply = async () => {
    setError(null);
    setNote(null);
    setSaving(true);
    try {
      const result = await applyThreshold(thresholdRoad(deviceId, isBle, ops), thresholds, outputIndex, value);
      if ('refused' in result) setError(result.refused);
      else {
        setNote(result.note);
        await read();
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="threshold-field">
      {reading ? (
        <p>Reading…</p>
      ) : thresholds === null ? (
        <p>
          <span className="modal-error">{error ?? 'Could not read the thresholds.'}</span>{' '}
          <button type="button" onClick={() => void read()}>
            ↺ Retry
          </button>
        </p>
      ) : (
        <div className="threshold-row">
          <TextInput
            type="number"
            min={0}
            max={10}
            step={0.01}
            aria-label="Overcurrent threshold (A)"
            value={value}
            disabled={saving || disabled}
            onChange={(e) => setValue(e.target.value)}
          />
          <button type="button" disabled={saving || disabled} onClick={() => void apply()}>
            {saving ? 'Saving…' : 'Apply'}
          </button>
        </div>
      )}
      {note && <p className="hint">{note}</p>}
      <p className="hint">
        Over-amperage alert threshold for this output (device setting, persisted). 0 = disabled. Max 10 A.
        {isBle ? '' : ' Saved over WiFi, it applies after the device restarts.'}
      </p>
      {thresholds !== null && error && <p className="modal-error">{error}</p>}
    </div>
  );
}

export function OutputLiveTest({
  deviceId,
  outputId,
  disabled,
}: {
  deviceId: string | null;
  outputId: string;
  disabled: boolean;
}) {
  const ops = useDeviceOperations();
  const [on, setOn] = useState(false);
  const [busy, setBusy] = useState(false);
  const [reading, setReading] = useState(false);
  const [amps, setAmps] = useState<number | null>(null);
  const [noReport, setNoReport] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const output = `output${outputNumber(outputId)}`;

  // Going away with the output on switches it off, whatever the answer.
  const leaving = useRef({ on, ops, output });
  leaving.current = { on, ops, output };
  useEffect(
    () => () => {
      if (leaving.current.on) leaving.current.ops.setOutput(leaving.current.output, false).catch(() => {});
    },
    [],
  );
  useEffect(() => {
    setOn(false);
    setAmps(null);
    setNoReport(false);
    setError(null);
  }, [deviceId, outputId]);

  if (!deviceId) return <p className="hint">Connect to the device to switch this output or read its current.</p>;

  const toggle = async () => {
    const next = !on;
    setError(null);
    setAmps(null);
    setNoReport(false);
    setOn(next);
    setBusy(true);
    try {
      await ops.setOutput(output, next);
    } catch (e) {
      setOn(!next);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const readCurrent = async () => {
    setError(null);
    setReading(true);
    try {
      const answer = await ops.getOutputAmperage();
      let map: AmperageMap | null = null;
      if ('snapshot' in answer) {
        const r = snapshotAmperage(answer.snapshot, deviceId);
        map = r === 'none' ? null : r;
      } else map = parseOutputAmperage(answer.data);
      if (!map) {
        setError('The device did not return a reading.');
        return;
      }
      const value = amperageForOutput(map, outputId);
      if (typeof value === 'number') {
        setAmps(value);
        setNoReport(false);
      } else {
        setAmps(null);
        setNoReport(true);
      }
    } catch (e) {
      setError(
        e instanceof RouteUnsupportedError
          ? 'Current can only be read over Bluetooth or WiFi — switch the Connection type.'
          : errorText(e),
      );
    } finally {
      setReading(false);
    }
  };

  return (
    <div className="live-test">
      <div className="live-test-row">
        <button type="button" disabled={disabled || busy} onClick={() => void toggle()}>
          {busy ? '…' : on ? 'Turn OFF' : 'Turn ON'}
        </button>
        <span className={`chip ${on ? 'on' : 'off'}`}>{on ? 'ON' : 'OFF'}</span>
        <button type="button" disabled={disabled || reading} onClick={() => void readCurrent()}>
          {reading ? 'Reading…' : '⚡ Get Current'}
        </button>
        <span className="live-test-amps" aria-label="Current reading">
          {ampsText(amps)}
        </span>
      </div>
      {noReport ? (
        <p className="hint">This device does not report current for this output.</p>
      ) : (
        <p className="hint">
          Turn the output on, then read its draw and set the threshold above it. The output switches off when you close
          this dialog.
        </p>
      )}
      {error && <p className="modal-error">{error}</p>}
    </div>
  );
}
