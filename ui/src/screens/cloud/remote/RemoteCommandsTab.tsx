// The Remote Commands tab of the Cloud Resources panel: commands sent to the
// registered device through the cloud's command queue, each followed until
// the device acknowledges it; output switching over Bluetooth when the device
// is connected, else over the cloud; the live control card; the history.

import { useMemo, useState } from 'react';
import { useStore } from 'zustand';

import { bridge } from '../../../bridge';
import { pageClock } from '../../../interface-cloud/clock';
import { outputsFromController } from '../../../interface-cloud/live-outputs';
import {
  bluetoothPath,
  cloudReady,
  createRemoteCommands,
  detailText,
  historyStatus,
  numberField,
  QUICK_COMMANDS,
  recordDataText,
  resultBadge,
  sentAtText,
  type OutputState,
  type StorageChoice,
} from '../../../interface-cloud/remote-commands';
import { FieldButton } from '../../controls/FieldButton';
import { TextInput } from '../../controls/TextInput';
import { LiveControlCard } from './LiveControlCard';

export interface RemoteCommandsTabProps {
  cloudDeviceId: string | null; // the registered device's cloud device_id
  accessToken: string | null;
  idToken: string | null;
  thingName: string | null; // from the last IoT status of the timeline device
  controllerPayload: unknown; // the device's controller description (activeControllerPayload)
  controlDeviceId: string | null; // the timeline device's id when it can take commands now
  onSendCommand: (deviceId: string, text: string) => Promise<void>; // sendDeviceText + store the snapshot
}

const text = (value: unknown) => (typeof value === 'string' ? value : value == null ? '' : String(value));

export function RemoteCommandsTab(props: RemoteCommandsTabProps) {
  const [remote] = useState(() => createRemoteCommands({ bridge, clock: pageClock, inputs: props }));
  // The operations read the panel's values at the moment they start.
  remote.setInputs(props);
  const s = useStore(remote.store);
  const outputs = useMemo(() => outputsFromController(props.controllerPayload), [props.controllerPayload]);

  const ready = cloudReady(props);
  const busy = s.operation !== null;
  const bluetooth = bluetoothPath(props.controlDeviceId, s.outputField);
  const outputBlocked = (!ready && !bluetooth) || busy || s.outputField.trim() === '';
  const setting = s.operation === 'set_output';
  const record = s.lastRecord;
  const badge = record ? resultBadge(record, busy) : null;
  const data = record ? recordDataText(record) : null;
  const ackDetail = record && record.status === 'acked' && record.ack_status === 'ok' ? detailText(record) : null;

  return (
    <div className="cloud-remote">
      {!ready && (
        <p className="settings-banner">
          Sign in and register the device with the cloud (Cloud Configuration tab) to send remote commands. The device
          does not need to be Bluetooth-connected — commands travel over the cloud.
        </p>
      )}

      <section className="card settings-section cloud-remote-card" aria-label="Quick Commands">
        <h3>Quick Commands</h3>
        <p className="hint">One-shot commands with no arguments. Each shows the device's acknowledgement below.</p>
        <div className="cloud-remote-row">
          {QUICK_COMMANDS.map(({ command, label }) => (
            <button
              key={command}
              type="button"
              disabled={!ready || busy}
              onClick={() => void remote.cloudCommand(command, {})}
            >
              {s.operation === command ? 'Sending…' : label}
            </button>
          ))}
        </div>
      </section>

      <section className="card settings-section cloud-remote-card" aria-label="Set Output">
        <div className="settings-section-header">
          <h3>Set Output</h3>
          {bluetooth ? (
            <span className="cloud-badge ok" title="BLE session up — output commands go over Bluetooth (~30-60 ms)">
              via Bluetooth (fast)
            </span>
          ) : (
            <span
              className="cloud-badge idle"
              title="No BLE session (or an output without a numbered id) — commands go over the cloud (~0.5 s)"
            >
              via Cloud
            </span>
          )}
        </div>
        <p className="hint">
          Latch an output on/off, pulse it with an auto-off (fractional seconds OK, e.g. 0.25), or fire a momentary
          press. When the device is Bluetooth-connected, output commands take the ~30–60 ms BLE path; otherwise they
          travel over the cloud.
        </p>
        <div className="cloud-remote-row">
          <TextInput
            aria-label="Output"
            placeholder="output1"
            value={s.outputField}
            onChange={(e) => remote.setFields({ outputField: e.target.value })}
          />
          <select
            aria-label="State"
            value={s.outputState}
            onChange={(e) => remote.setFields({ outputState: e.target.value as OutputState })}
          >
            <option value="on">on</option>
            <option value="off">off</option>
          </select>
          <TextInput
            aria-label="Seconds"
            type="number"
            min={0.05}
            step={0.05}
            placeholder="seconds (opt)"
            value={s.secondsField}
            onChange={(e) => remote.setFields({ secondsField: e.target.value })}
          />
          <button
            type="button"
            disabled={outputBlocked}
            onClick={() => void remote.setOutput(s.outputState, numberField(s.secondsField))}
          >
            {setting ? 'Sending…' : 'Send'}
          </button>
          <button
            type="button"
            disabled={outputBlocked}
            title="Momentary press: on for 250 ms, then auto-off"
            onClick={() => void remote.momentary()}
          >
            {setting ? 'Sending…' : 'Momentary (250 ms)'}
          </button>
        </div>
        {s.successText && (
          <p className="cloud-remote-success" role="status">
            {s.successText}
          </p>
        )}
      </section>

      <LiveControlCard
        idToken={props.idToken}
        accessToken={props.accessToken}
        thingName={props.thingName}
        outputs={outputs}
      />

      <section className="card settings-section cloud-remote-card" aria-label="Play Audio">
        <h3>Play Audio</h3>
        <p className="hint">Plays a file from the device's SD card. Stop All stops playback.</p>
        <div className="cloud-remote-row">
          <TextInput
            aria-label="Audio file"
            placeholder="/sounds/track.mp3"
            value={s.audioFile}
            onChange={(e) => remote.setFields({ audioFile: e.target.value })}
          />
          <TextInput
            aria-label="Volume"
            type="number"
            min={0}
            max={100}
            placeholder="volume (opt)"
            value={s.volumeField}
            onChange={(e) => remote.setFields({ volumeField: e.target.value })}
          />
          <FieldButton disabled={!ready || busy || s.audioFile.trim() === ''} onClick={() => void remote.playAudio()}>
            {s.operation === 'play_audio' ? 'Sending…' : 'Send'}
          </FieldButton>
        </div>
      </section>

      <section className="card settings-section cloud-remote-card" aria-label="Files">
        <h3>Files</h3>
        <p className="hint">
          Browse either filesystem: the SD card (folders + .mp3) or internal SPIFFS storage (folders, .mp3, .json). Read
          File always reads from internal storage and is limited to the firmware's config allow-list (never wifi.json,
          system.json, or keys).
        </p>
        <div className="cloud-remote-row">
          <select
            aria-label="Storage"
            value={s.storage}
            onChange={(e) => remote.setFields({ storage: e.target.value as StorageChoice })}
          >
            <option value="SD">SD card</option>
            <option value="SPIFFS">Internal (SPIFFS)</option>
          </select>
          <TextInput
            aria-label="Path"
            placeholder="/"
            value={s.listPath}
            onChange={(e) => remote.setFields({ listPath: e.target.value })}
          />
          <button type="button" disabled={!ready || busy} onClick={() => void remote.listFiles()}>
            {s.operation === 'list_files' ? 'Listing…' : 'List Files'}
          </button>
        </div>
        <div className="cloud-remote-row">
          <TextInput
            aria-label="File to read"
            placeholder="/show.json"
            value={s.readFileField}
            onChange={(e) => remote.setFields({ readFileField: e.target.value })}
          />
          <FieldButton
            disabled={!ready || busy || s.readFileField.trim() === ''}
            onClick={() => void remote.readFile()}
          >
            {s.operation === 'read_file' ? 'Reading…' : 'Read File'}
          </FieldButton>
        </div>
      </section>

      {s.error && (
        <p className="settings-banner error" role="alert">
          {s.error}
        </p>
      )}

      {record && badge && (
        <section className="card settings-section cloud-remote-card" aria-label="Result">
          <div className="settings-section-header">
            <h3>Result — {text(record.command)}</h3>
            <span className={`cloud-badge ${badge.ok === true ? 'ok' : badge.ok === false ? 'bad' : 'busy'}`}>
              {badge.text}
            </span>
          </div>
          {ackDetail && <p>{ackDetail}</p>}
          {data !== null && <pre className="cloud-result-data">{data}</pre>}
        </section>
      )}

      <section className="card settings-section cloud-remote-card" aria-label="History">
        <div className="settings-section-header">
          <h3>History</h3>
          <button type="button" disabled={!ready || s.historyLoading} onClick={() => void remote.loadHistory()}>
            {s.historyLoading ? 'Loading…' : 'Refresh'}
          </button>
        </div>
        {s.history === null ? (
          <p className="hint">Last 20 commands (30-day retention).</p>
        ) : s.history.length === 0 ? (
          <p className="hint">No commands recorded yet.</p>
        ) : (
          <table className="cloud-history">
            <thead>
              <tr>
                <th>Command</th>
                <th>Status</th>
                <th>Detail</th>
                <th>Sent</th>
              </tr>
            </thead>
            <tbody>
              {s.history.map((row, index) => (
                <tr key={`${text(row.command_id)}-${index}`}>
                  <td>{text(row.command)}</td>
                  <td>{historyStatus(row)}</td>
                  <td>{detailText(row) ?? ''}</td>
                  <td>{sentAtText(row)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </div>
  );
}
