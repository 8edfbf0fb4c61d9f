// The WiFi Settings tab of the open device: its switch and status, the
// station form with the nearby networks, and the access-point form.

import { useEffect, useReducer } from 'react';

import type { JsonValue } from '../../bridge/types';
import { BusyButton } from '../controls/BusyButton';
import { FieldButton } from '../controls/FieldButton';
import { Field } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { INITIAL_WIFI_FORM, wifiFormReducer } from './wifi-form';
import { signalBars, signalWord, storedNetworks, wifiStatusHint, type WifiStatus } from './wifi-settings';
import { useWifiSettings, type WifiSettings } from './useWifiSettings';

export function WifiSettingsScreen() {
  const wifi = useWifiSettings();
  const [form, dispatch] = useReducer(wifiFormReducer, INITIAL_WIFI_FORM);
  const { deviceId, activeWifiInfo } = wifi;
  useEffect(() => dispatch({ type: 'seedFromInfo', info: activeWifiInfo }), [activeWifiInfo]);

  const control = wifi.canControlTimelineDevice;
  const pending = wifi.timelineDeviceActiveCommand !== null;
  const saving = deviceId !== null && wifi.savingWifiDeviceId === deviceId;
  const scanning = deviceId !== null && wifi.scanningWifiDeviceId === deviceId;
  const getting = deviceId !== null && wifi.gettingWifiStatusDeviceId === deviceId;
  const unread = deviceId !== null && wifi.unreadWifiStatusDeviceId === deviceId;
  const on = activeWifiInfo?.enabled !== false;

  return (
    <section className="settings-screen wifi-settings" aria-label="WiFi Settings">
      <header className="settings-header">
        <h2>WiFi Settings</h2>
        <div className="settings-actions">
          <button
            type="button"
            role="switch"
            aria-checked={on}
            className={`wifi-switch ${on ? 'on' : 'off'}`}
            title={on ? 'Click to disable WiFi' : 'Click to enable WiFi'}
            disabled={!control || saving || pending}
            onClick={() => deviceId && void wifi.handleToggleWifiEnabled(deviceId)}
          >
            {saving ? 'Saving…' : on ? 'WiFi On' : 'WiFi Off'}
          </button>
          <BusyButton
            disabled={!control}
            busy={getting || pending}
            onClick={() => deviceId && void wifi.handleGetWifiStatus(deviceId)}
          >
            {getting ? 'Refreshing…' : 'Refresh Status'}
          </BusyButton>
        </div>
      </header>
      {!control ? (
        <p className="hint">Connect to a device to configure WiFi.</p>
      ) : (
        <>
          <StatusCards hint={wifiStatusHint(getting, wifi.activeWifiStatus, unread)} status={wifi.activeWifiStatus} />
          <fieldset className="wifi-mode">
            <legend>Mode</legend>
            <label>
              <input
                type="radio"
                name="wifi-mode"
                checked={form.mode === 'station'}
                onChange={() => dispatch({ type: 'setMode', mode: 'station' })}
              />
              Station (connect to network)
            </label>
            <label>
              <input
                type="radio"
                name="wifi-mode"
                checked={form.mode === 'ap'}
                onChange={() => dispatch({ type: 'setMode', mode: 'ap' })}
              />
              Access Point
            </label>
          </fieldset>
          {form.mode === 'station' ? (
            <div className="wifi-station">
              <div className="card settings-card wifi-form">
                <Field label="SSID">
                  <TextInput
                    value={form.ssid}
                    placeholder="Network name"
                    onChange={(e) => dispatch({ type: 'setSsid', value: e.target.value })}
                  />
                </Field>
                <PasswordField
                  label="Password"
                  placeholder="Wi-Fi password"
                  value={form.password}
                  visible={form.passwordVisible}
                  onChange={(value) => dispatch({ type: 'setPassword', value })}
                  onToggle={() => dispatch({ type: 'togglePasswordVisible' })}
                />
                {scanning && <span className="status-tag">Scanning…</span>}
                <div className="settings-actions">
                  <FieldButton
                    disabled={!control || saving || pending || form.ssid.trim() === ''}
                    onClick={() =>
                      deviceId &&
                      void wifi.handleSaveStationWifi(deviceId, { ssid: form.ssid, password: form.password })
                    }
                  >
                    {saving ? 'Connecting…' : 'Connect'}
                  </FieldButton>
                  <BusyButton
                    disabled={!control}
                    busy={scanning || pending}
                    onClick={() => deviceId && void wifi.handleScanWifi(deviceId)}
                  >
                    {scanning ? 'Scanning…' : 'Scan'}
                  </BusyButton>
                </div>
              </div>
              <NearbyNetworks
                wifi={wifi}
                scanning={scanning}
                selected={form.ssid}
                choose={(ssid) => dispatch({ type: 'setSsid', value: ssid })}
              />
            </div>
          ) : (
            <div className="card settings-card wifi-form">
              <Field label="AP Name (SSID)">
                <TextInput
                  value={form.apSsid}
                  placeholder="e.g. Qorvi-Device"
                  onChange={(e) => dispatch({ type: 'setApSsid', value: e.target.value })}
                />
              </Field>
              <PasswordField
                label="Password"
                placeholder="Min 8 characters (leave blank for open)"
                value={form.apPassword}
                visible={form.apPasswordVisible}
                onChange={(value) => dispatch({ type: 'setApPassword', value })}
                onToggle={() => dispatch({ type: 'toggleApPasswordVisible' })}
              />
              <div className="settings-actions">
                <FieldButton
                  disabled={!control || saving || pending || form.apSsid.trim() === ''}
                  onClick={() =>
                    deviceId && void wifi.handleSaveApWifi(deviceId, { ssid: form.apSsid, password: form.apPassword })
                  }
                >
                  {saving ? 'Starting…' : 'Start Access Point'}
                </FieldButton>
              </div>
            </div>
          )}
        </>
      )}
    </section>
  );
}

function PasswordField(props: {
  label: string;
  placeholder: string;
  value: string;
  visible: boolean;
  onChange: (value: string) => void;
  onToggle: () => void;
}) {
  return (
    <Field label={props.label}>
      <span className="password-row">
        <TextInput
          type={props.visible ? 'text' : 'password'}
          value={props.value}
          placeholder={props.placeholder}
          autoComplete="off"
          onChange={(e) => props.onChange(e.target.value)}
        />
        <button type="button" onClick={props.onToggle}>
          {props.visible ? 'Hide' : 'Show'}
        </button>
      </span>
    </Field>
  );
}

function StatusCards({ hint, status }: { hint: string | null; status: WifiStatus | null }) {
  if (hint !== null || !status) return <p className="hint">{hint}</p>;
  return (
    <div className="settings-cards" aria-label="WiFi status">
      <div className="card settings-card">
        <h3>Connection</h3>
        <strong>{status.connected ? 'Connected' : 'Not connected'}</strong>
        <span className="hint">{status.mode === 'off' ? 'WiFi disabled' : `Mode: ${status.mode}`}</span>
      </div>
      <div className="card settings-card">
        <h3>Network</h3>
        <strong>{status.ssid || '—'}</strong>
        <span className="hint">{status.ip ? `IP: ${status.ip}` : 'No IP assigned'}</span>
      </div>
      {status.mode === 'ap' && status.clients !== undefined && (
        <div className="card settings-card">
          <h3>Clients</h3>
          <strong>{status.clients}</strong>
          <span className="hint">connected to AP</span>
        </div>
      )}
      {status.mode === 'station' && status.rssi !== undefined && (
        <div className="card settings-card">
          <h3>Signal</h3>
          <strong>{`${status.rssi} dBm`}</strong>
          <span className="hint">{signalWord(status.rssi)}</span>
        </div>
      )}
    </div>
  );
}

function connectResultText(result: JsonValue | undefined): string | null {
  if (!result || typeof result !== 'object' || Array.isArray(result)) return null;
  if (result.status === 'connected')
    return typeof result.ip === 'string' && result.ip ? `Connected — ${result.ip}` : 'Connected';
  if (result.status === 'failed')
    return "Couldn't connect — check the password is correct and the network is in range.";
  return null;
}

function NearbyNetworks(props: {
  wifi: WifiSettings;
  scanning: boolean;
  selected: string;
  choose: (ssid: string) => void;
}) {
  const networks = storedNetworks(props.wifi.scanResults);
  const result = connectResultText(props.wifi.connectResult);
  let body;
  if (props.scanning) body = <p className="hint">Scanning for networks…</p>;
  else if (networks === null) body = <p className="hint">Press Scan to find networks.</p>;
  else if (networks.length === 0) body = <p className="hint">No networks found.</p>;
  else
    body = (
      <ul className="wifi-networks">
        {networks.map((n, i) => {
          const bars = signalBars(n.rssi);
          return (
            <li key={`${n.ssid}-${i}`}>
              <button
                type="button"
                className={`wifi-network ${n.ssid === props.selected ? 'selected' : ''}`}
                aria-pressed={n.ssid === props.selected}
                onClick={() => props.choose(n.ssid)}
              >
                <span className="wifi-network-name">{n.ssid}</span>
                {n.secure !== false && <span aria-label="secured">🔒</span>}
                {n.rssi !== undefined && <span className="hint">{`${n.rssi} dBm`}</span>}
                {bars > 0 && (
                  <span className="signal-bars" aria-label={`${bars} of 4 bars`}>
                    {[1, 2, 3, 4].map((b) => (
                      <span key={b} className={`signal-bar ${b <= bars ? 'lit' : ''}`} />
                    ))}
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
    );
  return (
    <div className="card settings-card wifi-nearby" aria-label="Nearby Networks">
      <h3>Nearby Networks</h3>
      {result && <p className="wifi-connect-result">{result}</p>}
      {body}
    </div>
  );
}
