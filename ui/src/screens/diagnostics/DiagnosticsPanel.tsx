// The Diagnostics tab (offered only in the test build): the device's
// diagnostic snapshot, its warning log and the NVS reader.

import { useEffect, useMemo, useRef, useState } from 'react';

import { errorText } from '../../bridge/invoke';
import type { WarningsRecord } from '../../bridge/replies';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useBleStore, useDeviceDataStore } from '../../stores';
import { Field } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { FieldButton } from '../controls/FieldButton';
import { pageTabEnv } from '../page-tab-env';
import {
  amperageChips,
  badgeTexts,
  diagnosticsActions,
  firmwareText,
  heapText,
  nextWarnings,
  NVS_PRESETS,
  nvsMetaLine,
  uptimeSeconds,
  uptimeText,
  WARNING_POLL_MS,
  warningTime,
  type NvsOutcome,
} from './diagnostics';

export function DiagnosticsPanel() {
  const gate = useDeviceControlGate();
  let body;
  if (!gate.canControlTimelineDevice) body = <p className="hint">Connect to a device to view diagnostics.</p>;
  else if (!gate.isBleRoute)
    body = (
      <p className="hint">
        Diagnostics (GET_DIAGNOSTICS and NVS reads) are only available over Bluetooth. Connect this device over BLE to
        view diagnostics.
      </p>
    );
  else body = <DiagnosticsBody deviceId={gate.timelineDeviceId as string} />;
  return (
    <section className="settings-screen diagnostics-panel" aria-label="Diagnostics">
      <header className="settings-header">
        <h2>Diagnostics</h2>
      </header>
      {body}
    </section>
  );
}

function DiagnosticsBody({ deviceId }: { deviceId: string }) {
  const actions = useMemo(() => diagnosticsActions(pageTabEnv), []);
  return (
    <>
      <DeviceSnapshot deviceId={deviceId} actions={actions} />
      <DeviceWarnings deviceId={deviceId} actions={actions} />
      <NvsReader deviceId={deviceId} actions={actions} />
    </>
  );
}

type Actions = ReturnType<typeof diagnosticsActions>;

function ErrorLine({ error }: { error: string | null }) {
  return error ? (
    <p className="settings-error" role="alert">
      {error}
    </p>
  ) : null;
}

function DeviceSnapshot({ deviceId, actions }: { deviceId: string; actions: Actions }) {
  const gate = useDeviceControlGate();
  const record = useDeviceDataStore((s) => s.deviceDiagByDevice[deviceId]);
  const snapshot = useBleStore((s) => s.scanSnapshot);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (actions.fileDiagnostics(snapshot, deviceId, useDeviceDataStore)) setLoading(false);
  }, [snapshot, deviceId, actions]);

  const read = () => {
    if (!gate.canControlTimelineDevice || loading) return;
    if (!gate.isBleRoute) {
      setError('Diagnostics are only available over Bluetooth.');
      return;
    }
    setLoading(true);
    setError(null);
    actions.readSnapshot(deviceId).catch((e: unknown) => {
      setLoading(false);
      setError(errorText(e));
    });
  };
  const r = record && typeof record === 'object' && !Array.isArray(record) ? record : null;
  const chips = amperageChips(r?.output_amperage);
  const badges = (value: unknown) => {
    const list = badgeTexts(value);
    return list.length === 0 ? (
      <span className="chip">None</span>
    ) : (
      list.map((t, i) => (
        <span key={`${t}-${i}`} className="chip">
          {t}
        </span>
      ))
    );
  };
  return (
    <section className="card settings-section" aria-label="Device Snapshot">
      <div className="settings-section-header">
        <h3>Device Snapshot</h3>
        <button type="button" disabled={loading} onClick={read}>
          {loading ? 'Reading…' : r ? 'Refresh' : 'Read'}
        </button>
      </div>
      <ErrorLine error={error} />
      {r ? (
        <dl className="settings-rows">
          <div>
            <dt>Firmware</dt>
            <dd>{firmwareText(r)}</dd>
          </div>
          <div>
            <dt>Uptime</dt>
            <dd>{uptimeText(uptimeSeconds(r))}</dd>
          </div>
          <div>
            <dt>Free heap</dt>
            <dd>{heapText(r)}</dd>
          </div>
          <div>
            <dt>Errors</dt>
            <dd className="chips">{badges(r.errors)}</dd>
          </div>
          <div>
            <dt>Warnings</dt>
            <dd className="chips">{badges(r.warnings)}</dd>
          </div>
          {chips && (
            <div>
              <dt>Output amperage</dt>
              <dd className="chips">
                {chips.map((c) => (
                  <span key={c} className="chip">
                    {c}
                  </span>
                ))}
              </dd>
            </div>
          )}
        </dl>
      ) : (
        <p className="hint">Click Read to fetch a diagnostic snapshot from the device.</p>
      )}
    </section>
  );
}

function DeviceWarnings({ deviceId, actions }: { deviceId: string; actions: Actions }) {
  const [paused, setPaused] = useState(false);
  const [shown, setShown] = useState<WarningsRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  useEffect(() => setShown(null), [deviceId]);
  useEffect(() => {
    if (paused) return;
    let live = true;
    let busy = false;
    const poll = () => {
      if (busy) return;
      busy = true;
      actions
        .readWarnings(deviceId)
        .then(
          (record) => {
            if (!live || !record) return;
            setError(null);
            setShown(nextWarnings(shownRef.current, record));
          },
          (e: unknown) => live && setError(errorText(e)),
        )
        .finally(() => (busy = false));
    };
    poll();
    const timer = setInterval(poll, WARNING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [deviceId, paused, actions]);
  return (
    <section className="card settings-section" aria-label="Device Warnings">
      <div className="settings-section-header">
        <h3>{`Device Warnings${shown ? ` · seq ${shown.seq}` : ''}`}</h3>
        <button type="button" onClick={() => setPaused((p) => !p)}>
          {paused ? '▶ Resume' : '⏸ Pause'}
        </button>
      </div>
      <ErrorLine error={error} />
      {!shown ? (
        <p className="hint">Listening for device warnings…</p>
      ) : shown.warnings.length === 0 ? (
        <p className="hint">No warnings — device healthy.</p>
      ) : (
        <ul className="log-lines" aria-label="Warnings">
          {shown.warnings.map((w, i) => (
            <li key={i} className="log-line">
              <span className="mono">{warningTime(w.t)}</span> {w.msg}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function NvsReader({ deviceId, actions }: { deviceId: string; actions: Actions }) {
  const [ns, setNs] = useState('fwmeta');
  const [key, setKey] = useState('sys_json');
  const [reading, setReading] = useState(false);
  const [outcome, setOutcome] = useState<NvsOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = async (n: string, k: string) => {
    const namespace = n.trim();
    const name = k.trim();
    if (namespace === '' || name === '' || reading) return;
    setReading(true);
    setError(null);
    const result = await actions.readNvs(deviceId, namespace, name);
    if ('error' in result) {
      setError(result.error);
      setOutcome(null);
    } else setOutcome(result);
    setReading(false);
  };
  return (
    <section className="card settings-section" aria-label="NVS Reader (debug)">
      <h3>NVS Reader (debug)</h3>
      <div className="settings-actions">
        <Field label="Namespace">
          <TextInput value={ns} onChange={(e) => setNs(e.target.value)} />
        </Field>
        <Field label="Key">
          <TextInput value={key} onChange={(e) => setKey(e.target.value)} />
        </Field>
        <FieldButton disabled={reading || ns.trim() === '' || key.trim() === ''} onClick={() => void read(ns, key)}>
          {reading ? 'Reading…' : 'Read'}
        </FieldButton>
      </div>
      <div className="settings-actions">
        <span className="hint">Quick:</span>
        {NVS_PRESETS.map((p) => (
          <button
            key={p.label}
            type="button"
            className="link"
            onClick={() => {
              setNs(p.ns);
              setKey(p.key);
              void read(p.ns, p.key);
            }}
          >
            {p.label}
          </button>
        ))}
      </div>
      <ErrorLine error={error} />
      {outcome && (
        <>
          {outcome.meta && <p className="hint">{nvsMetaLine(outcome.meta, outcome.output.length)}</p>}
          <pre className="payload nvs-output" aria-label="NVS value">
            {outcome.output === '' ? '(empty)' : outcome.output}
          </pre>
        </>
      )}
    </section>
  );
}
