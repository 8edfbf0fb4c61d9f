// The Qorvi Mesh tab of the open device: the mesh configuration form and,
// for a master, the slaves it queries with the outputs they report.

import { useEffect, useRef, useState } from 'react';

import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { Field, Select } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { answeringSlaves } from './mesh-operations';
import { meshId, meshSaveId, nextSlaveId, slaveRowId } from './mesh-rules';
import { meshConfigOf, slavesOf, useMeshControl } from './useMeshControl';

interface SlaveRow {
  key: number;
  id: number;
  text: string;
}

/** The devices whose mesh configuration the tab has read. */
const configReads = new Set<string>();

export function QorviMeshPanel() {
  const mesh = useMeshControl();
  const { timelineDeviceId: deviceId } = useDeviceControlGate();
  const control = mesh.canControlTimelineDevice;
  const config = deviceId ? meshConfigOf(mesh.meshConfigByDevice[deviceId]) : undefined;
  const slaves = slavesOf(deviceId ? mesh.meshSlavesByDevice[deviceId] : undefined);

  const [enabled, setEnabled] = useState(false);
  const [mode, setMode] = useState<'master' | 'slave'>('slave');
  const [idText, setIdText] = useState('1');
  const [lastId, setLastId] = useState(1);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [rows, setRows] = useState<SlaveRow[]>([]);
  const [querying, setQuerying] = useState<number | null>(null);
  const [queryErrors, setQueryErrors] = useState<Record<number, string>>({});
  const nextKey = useRef(1);

  // One read per device shown while it takes commands.
  useEffect(() => {
    if (!deviceId || !control || configReads.has(deviceId)) return;
    configReads.add(deviceId);
    void mesh.handleGetMeshConfig(deviceId);
  }, [deviceId, control, mesh]);

  // The form takes each configuration that arrives.
  useEffect(() => {
    if (!config) return;
    setEnabled(config.enabled);
    setMode(config.mode);
    setIdText(String(config.id));
    setLastId(config.id);
  }, [config]);

  const header = (
    <header className="settings-header">
      <h2>Qorvi Mesh</h2>
    </header>
  );
  if (!deviceId) {
    return (
      <section className="settings-screen qorvi-mesh" aria-label="Qorvi Mesh">
        {header}
        <p className="hint">Connect to a device to configure Qorvi Mesh.</p>
      </section>
    );
  }
  const id = deviceId;
  const changed = () => setSaved(null);

  async function save() {
    setSaving(true);
    try {
      const error = await mesh.handleSetMeshConfig(id, { enabled, mode, id: meshSaveId(idText, lastId) });
      setSaved(error === null ? '✓ Saved' : `✗ ${error}`);
    } finally {
      setSaving(false);
    }
  }

  async function query(row: SlaveRow) {
    setQuerying(row.key);
    try {
      const error = await mesh.handleQuerySlave(id, row.id);
      setQueryErrors((e) => {
        const next = { ...e };
        if (error === null) delete next[row.key];
        else next[row.key] = error;
        return next;
      });
    } finally {
      setQuerying(null);
    }
  }

  async function queryAll() {
    for (const row of rows) await query(row);
  }

  const answered = answeringSlaves(slaves).filter((s) => rows.some((r) => r.id === s.id));

  return (
    <section className="settings-screen qorvi-mesh" aria-label="Qorvi Mesh">
      {header}
      <section className="card settings-section" aria-label="Qorvi Mesh Configuration">
        <h3>Qorvi Mesh Configuration</h3>
        {config === undefined && <p className="hint">Loading mesh config…</p>}
        {config === null && <p className="settings-warning">Mesh config unavailable on this device.</p>}
        <div className="mesh-fields">
          <label className="field-inline">
            <input
              type="checkbox"
              checked={enabled}
              disabled={!control}
              onChange={(e) => {
                setEnabled(e.target.checked);
                changed();
              }}
            />
            Enable Mesh
          </label>
          <Field label="Mode">
            <Select
              value={mode}
              disabled={!control}
              onChange={(e) => {
                setMode(e.target.value === 'master' ? 'master' : 'slave');
                changed();
              }}
            >
              <option value="master">Master</option>
              <option value="slave">Slave</option>
            </Select>
          </Field>
          {mode === 'slave' && (
            <Field label="Node ID">
              <TextInput
                type="number"
                min={1}
                max={255}
                value={idText}
                disabled={!control}
                onChange={(e) => {
                  setIdText(e.target.value);
                  changed();
                }}
                onBlur={() => {
                  const n = meshId(idText);
                  if (n === null) setIdText(String(lastId));
                  else setLastId(n);
                }}
              />
              <span className="hint">1 – 255</span>
            </Field>
          )}
        </div>
        {enabled && <p className="settings-warning">DMX output is disabled while mesh is active (shared UART)</p>}
        <div className="settings-actions">
          <button type="button" disabled={!control || saving} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </button>
          {saved && (
            <span role="status" aria-label="Mesh save" className={saved.startsWith('✓') ? '' : 'settings-error'}>
              {saved}
            </span>
          )}
        </div>
      </section>

      {mode === 'master' && (
        <section className="card settings-section" aria-label="Slaves">
          <div className="settings-section-header">
            <h3>Slaves</h3>
            <div className="settings-actions">
              <button
                type="button"
                onClick={() => {
                  const key = nextKey.current++;
                  setRows((r) => [...r, { key, id: nextSlaveId(r.map((x) => x.id)), text: '' }]);
                }}
              >
                + Add Slave
              </button>
              {rows.length > 1 && (
                <button type="button" disabled={!control || querying !== null} onClick={() => void queryAll()}>
                  Query All
                </button>
              )}
            </div>
          </div>
          {rows.length === 0 ? (
            <p className="hint">No slaves configured. Add a slave ID and query it.</p>
          ) : (
            <ul className="mesh-slaves">
              {rows.map((row) => {
                const state = slaves[String(row.id)];
                return (
                  <li key={row.key} aria-label={`Slave ${row.id}`}>
                    <Field label="Slave ID" className="field-inline">
                      <TextInput
                        type="number"
                        min={1}
                        max={255}
                        value={row.text === '' ? String(row.id) : row.text}
                        onChange={(e) =>
                          setRows((r) => r.map((x) => (x.key === row.key ? { ...x, text: e.target.value } : x)))
                        }
                        onBlur={() =>
                          setRows((r) =>
                            r.map((x) =>
                              x.key === row.key
                                ? { ...x, id: slaveRowId(x.text === '' ? String(x.id) : x.text, x.id), text: '' }
                                : x,
                            ),
                          )
                        }
                      />
                    </Field>
                    <button type="button" disabled={!control || querying === row.key} onClick={() => void query(row)}>
                      {querying === row.key ? 'Querying…' : 'Query'}
                    </button>
                    {state !== undefined ? (
                      <span className={state === 'timeout' ? 'settings-error' : 'mesh-online'}>
                        {state === 'timeout' ? '○ Timeout' : '● Online'}
                      </span>
                    ) : (
                      queryErrors[row.key] && <span className="settings-error">{queryErrors[row.key]}</span>
                    )}
                    <button type="button" onClick={() => setRows((r) => r.filter((x) => x.key !== row.key))}>
                      Remove
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      )}

      {mode === 'master' && answered.length > 0 && (
        <section className="card settings-section" aria-label="Slave Resources">
          <h3>Slave Resources</h3>
          <dl className="settings-rows">
            {answered.map((s) => (
              <div key={s.id}>
                <dt>Slave {s.id}</dt>
                <dd>{s.outputs.length > 0 ? s.outputs.join(', ') : 'No outputs reported.'}</dd>
              </div>
            ))}
          </dl>
        </section>
      )}
    </section>
  );
}
