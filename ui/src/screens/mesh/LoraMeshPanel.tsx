// The LoRa Mesh tab of the open device: the radio's configuration form, its
// status with the peers it hears, the link test and, for a master, the
// remote node's records and outputs.

import { useEffect, useReducer, useRef, useState } from 'react';

import { useDeviceDataStore } from '../../stores';
import { Field, Select } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { nodesOf, type LoraNodeInfo } from './lora-operations';
import {
  clampNetworkKey,
  clampNodeId,
  clampSyncWord,
  INITIAL_LORA_FORM,
  loraFigures,
  loraFormReducer,
  remoteControllerSummary,
  remoteSystemRows,
  type LoraConfig,
  type LoraStatus,
} from './mesh-rules';
import { useLoraControl, type LoraControl } from './useLoraControl';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';

/** The devices whose first configuration read is running. */
const firstReads = new Set<string>();

export function LoraMeshPanel() {
  const lora = useLoraControl();
  const { timelineDeviceId: deviceId } = useDeviceControlGate();
  const control = lora.canControlTimelineDevice;
  const busy = lora.timelineDeviceActiveCommand !== null;
  const config = useDeviceDataStore((s) =>
    deviceId ? (s.loraConfigByDevice[deviceId] as unknown as LoraConfig | null | undefined) : undefined,
  );
  const status = useDeviceDataStore((s) =>
    deviceId ? (s.loraStatusByDevice[deviceId] as unknown as LoraStatus | undefined) : undefined,
  );
  const nodes = nodesOf(useDeviceDataStore((s) => (deviceId ? s.loraSlaveInfoByDevice[deviceId] : undefined)));
  const [form, dispatch] = useReducer(loraFormReducer, INITIAL_LORA_FORM);
  const [remoteNode, setRemoteNode] = useState(0);
  const [ping, setPing] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);

  // The first read of a device shown while it takes commands; the tab may be
  // mounted again while that read still runs.
  useEffect(() => {
    if (!deviceId || !control || busy || config !== undefined || firstReads.has(deviceId)) return;
    firstReads.add(deviceId);
    void lora.handleGetLora(deviceId).finally(() => firstReads.delete(deviceId));
  }, [deviceId, control, busy, config, lora]);

  // The form follows the first configuration that arrives for each device.
  const seededFor = useRef<string | null>(null);
  useEffect(() => {
    if (!deviceId || !config || seededFor.current === deviceId) return;
    seededFor.current = deviceId;
    dispatch({ type: 'seedFromConfig', value: config });
  }, [deviceId, config]);

  const header = (
    <header className="settings-header">
      <div>
        <h2>LoRa Mesh</h2>
        <p className="hint">433 MHz mesh networking between Qorvi devices.</p>
      </div>
    </header>
  );
  if (!deviceId || !control) {
    return (
      <section className="settings-screen lora-mesh" aria-label="LoRa Mesh">
        {header}
        <p className="hint">Connect to a device to configure LoRa Mesh.</p>
      </section>
    );
  }
  const disabled = !control || busy;

  async function testLink(id: string) {
    setTesting(true);
    try {
      setPing(await lora.testLink(id));
    } finally {
      setTesting(false);
    }
  }

  return (
    <section className="settings-screen lora-mesh" aria-label="LoRa Mesh">
      {header}
      <section className="card settings-section" aria-label="Configuration">
        <div className="settings-section-header">
          <h3>Configuration</h3>
          <div className="settings-actions">
            <button
              type="button"
              disabled={disabled}
              onClick={() => {
                seededFor.current = null;
                void lora.handleGetLora(deviceId);
              }}
            >
              Read Config
            </button>
            <button type="button" disabled={disabled} onClick={() => void lora.handleSetLora(deviceId, form)}>
              Save Config
            </button>
          </div>
        </div>
        {config === undefined && <p className="hint">Loading…</p>}
        {config === null && <p className="settings-warning">No config returned — firmware may not support LoRa.</p>}
        <div className="lora-fields">
          <label className="field-inline">
            <input
              type="checkbox"
              checked={form.enabled}
              disabled={disabled}
              onChange={(e) => dispatch({ type: 'setEnabled', value: e.target.checked })}
            />
            Enabled
          </label>
          <Field label="Role">
            <Select
              value={form.role}
              disabled={disabled}
              onChange={(e) => dispatch({ type: 'setRole', value: e.target.value === 'master' ? 'master' : 'slave' })}
            >
              <option value="slave">Slave</option>
              <option value="master">Master</option>
            </Select>
          </Field>
          <ClampedField
            label="Node ID"
            min={0}
            max={254}
            value={form.nodeId}
            disabled={disabled}
            onValue={(text) => dispatch({ type: 'setNodeId', value: clampNodeId(text) })}
          />
          <ClampedField
            label="Sync Word"
            min={1}
            max={254}
            value={form.syncWord}
            disabled={disabled}
            onValue={(text) => dispatch({ type: 'setSyncWord', value: clampSyncWord(text) })}
          />
          <ClampedField
            label="Network Key"
            min={0}
            max={4294967295}
            value={form.networkKey}
            disabled={disabled}
            onValue={(text) => dispatch({ type: 'setNetworkKey', value: clampNetworkKey(text) })}
          />
        </div>
        {config && <RadioFigures config={config} />}
      </section>

      <section className="card settings-section" aria-label="Radio Status">
        <div className="settings-section-header">
          <h3>Radio Status</h3>
          <div className="settings-actions">
            <button type="button" disabled={disabled} onClick={() => void lora.handleGetLoraStatus(deviceId)}>
              Refresh Status
            </button>
            <button type="button" disabled={testing} onClick={() => void testLink(deviceId)}>
              {testing ? 'Testing…' : 'Test Link'}
            </button>
          </div>
        </div>
        {status ? <RadioStatus status={status} /> : <p className="hint">Press Refresh Status to read the radio.</p>}
        {ping === null ? (
          <p className="hint">Test Link pings a reachable slave (run from the master). Takes up to 2 s.</p>
        ) : (
          <p role="status" aria-label="Link test" className={ping.startsWith('✓') ? '' : 'settings-error'}>
            {ping}
          </p>
        )}
      </section>

      {form.role === 'master' && (
        <RemoteNode
          lora={lora}
          deviceId={deviceId}
          disabled={disabled}
          node={remoteNode}
          setNode={setRemoteNode}
          info={nodes[String(remoteNode)]}
          outputId={form.outputId}
          setOutputId={(value) => dispatch({ type: 'setOutputId', value })}
        />
      )}
    </section>
  );
}

/** A number field whose typed text the tab clamps at once. */
function ClampedField(props: {
  label: string;
  min: number;
  max: number;
  value: number;
  disabled: boolean;
  onValue(text: string): void;
}) {
  return (
    <Field label={props.label}>
      <TextInput
        type="number"
        min={props.min}
        max={props.max}
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onValue(e.target.value)}
      />
    </Field>
  );
}

function RadioFigures({ config }: { config: LoraConfig }) {
  const f = loraFigures(config);
  const rows = [
    ['Frequency', f.frequency],
    ['TX Power', f.txPower],
    ['Spreading Factor', f.spreadingFactor],
    ['Bandwidth', f.bandwidth],
    ['Coding Rate', f.codingRate],
  ];
  return (
    <dl className="settings-rows">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function RadioStatus({ status }: { status: LoraStatus }) {
  return (
    <>
      <dl className="settings-rows">
        <div>
          <dt>Radio Init</dt>
          <dd>{status.init_ok ? 'OK' : 'Failed'}</dd>
        </div>
        <div>
          <dt>Role</dt>
          <dd>{status.role}</dd>
        </div>
        <div>
          <dt>Node ID</dt>
          <dd>{status.node_id}</dd>
        </div>
      </dl>
      {status.peers.length === 0 ? (
        <p className="hint">No peers seen in the last 120 s.</p>
      ) : (
        <table className="lora-peers" aria-label="Peers">
          <thead>
            <tr>
              <th>Node</th>
              <th>RSSI</th>
              <th>SNR</th>
              <th>Last Seen</th>
            </tr>
          </thead>
          <tbody>
            {status.peers.map((p, i) => (
              <tr key={`${p.id}-${i}`}>
                <td>{p.id}</td>
                <td>{p.rssi} dBm</td>
                <td>{p.snr.toFixed(1)}</td>
                <td>{p.last_seen_s}s ago</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}

function RemoteNode(props: {
  lora: LoraControl;
  deviceId: string;
  disabled: boolean;
  node: number;
  setNode(node: number): void;
  info: LoraNodeInfo | undefined;
  outputId: string;
  setOutputId(id: string): void;
}) {
  const { lora, deviceId, disabled, node, info } = props;
  const summary = info?.controller ? remoteControllerSummary(info.controller) : null;
  const outputs = summary?.outputs ?? [];
  const chosen = outputs.includes(props.outputId) ? props.outputId : (outputs[0] ?? props.outputId);
  const get = (command: 'LORA_GET_CONTROLLER' | 'LORA_GET_SYSTEM' | 'LORA_GET_IP') =>
    void lora.handleLoraGetRemote(deviceId, command, node);
  return (
    <section className="card settings-section" aria-label="Remote Node">
      <h3>Remote Node</h3>
      <p className="hint">
        Inspect and control slave nodes over LoRa. Fetch the controller first to see available outputs. Node ID 0
        broadcasts output commands to all slaves.
      </p>
      <div className="settings-actions">
        <ClampedField
          label="Node ID"
          min={0}
          max={254}
          value={node}
          disabled={disabled}
          onValue={(text) => props.setNode(clampNodeId(text))}
        />
        <button type="button" disabled={disabled} onClick={() => get('LORA_GET_CONTROLLER')}>
          Get Controller
        </button>
        <button type="button" disabled={disabled} onClick={() => get('LORA_GET_SYSTEM')}>
          Get System
        </button>
        <button type="button" disabled={disabled} onClick={() => get('LORA_GET_IP')}>
          Get IP
        </button>
      </div>
      {info && (
        <dl className="settings-rows" aria-label="Remote node info">
          {info.ip !== undefined && (
            <div>
              <dt>IP:</dt>
              <dd>{info.ip}</dd>
            </div>
          )}
          {info.system
            ? remoteSystemRows(info.system).map((r) => (
                <div key={r.label}>
                  <dt>{r.label}</dt>
                  <dd>{r.value}</dd>
                </div>
              ))
            : info.systemRaw !== undefined && (
                <div>
                  <dt>System</dt>
                  <dd>{info.systemRaw}</dd>
                </div>
              )}
          {summary ? (
            <>
              <div>
                <dt>Outputs</dt>
                <dd>{summary.outputs.join(', ')}</dd>
              </div>
              <div>
                <dt>Inputs</dt>
                <dd>{summary.inputs}</dd>
              </div>
            </>
          ) : (
            info.controllerRaw !== undefined && (
              <div>
                <dt>Controller</dt>
                <dd>{info.controllerRaw}</dd>
              </div>
            )
          )}
        </dl>
      )}
      {outputs.length > 0 ? (
        <div className="settings-actions">
          <Field label="Output">
            <Select value={chosen} disabled={disabled} onChange={(e) => props.setOutputId(e.target.value)}>
              {outputs.map((o) => (
                <option key={o} value={o}>
                  {o}
                </option>
              ))}
            </Select>
          </Field>
          <button
            type="button"
            disabled={disabled}
            onClick={() => void lora.handleLoraOutput(deviceId, 'LORA_OUTPUT_ON', node, chosen)}
          >
            Output ON
          </button>
          <button
            type="button"
            disabled={disabled}
            onClick={() => void lora.handleLoraOutput(deviceId, 'LORA_OUTPUT_OFF', node, chosen)}
          >
            Output OFF
          </button>
        </div>
      ) : (
        <p className="hint">Fetch the controller to enable output control.</p>
      )}
    </section>
  );
}
