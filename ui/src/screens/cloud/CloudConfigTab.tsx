// The Cloud Configuration tab: the account link of the timeline device, its
// remote monitoring set-up and status, the test alert and the removal.

import type { ReactNode } from 'react';

import type { DeviceCloud } from '../../hooks/useDeviceCloud';
import { linkActive, monitoringBadge } from '../../interface-cloud/device-cloud';
import { NO_RESPONSE } from '../../interface-cloud/device-cloud-controller';

const MONITORING_TEXT =
  'The device restarts and provisions itself with a unique security certificate from AWS during boot (the Bluetooth connection drops briefly and reconnects). Requires WiFi to be configured on the device first (WiFi Settings tab). This only needs to be done once per device. Re-run it only if the device was factory-reset or credentials were revoked.';

function Badge({ text, tone }: { text: string; tone: 'ok' | 'warn' | 'error' | 'off' }) {
  return <span className={`chip cloud-badge cloud-badge-${tone}`}>{text}</span>;
}

function Card(props: { title: string; badges?: ReactNode; children: ReactNode }) {
  return (
    <section className="card settings-section cloud-card" aria-label={props.title}>
      <div className="settings-section-header">
        <h3>{props.title}</h3>
        <div className="cloud-badges">{props.badges}</div>
      </div>
      {props.children}
    </section>
  );
}

function ErrorLine({ text }: { text: string | null | undefined }) {
  return text ? (
    <p className="settings-error" role="alert">
      {text}
    </p>
  ) : null;
}

/** A button with the hint that says why it is disabled. */
function Action(props: { label: string; disabled: boolean; hint?: string | null; onClick: () => void }) {
  return (
    <div className="settings-actions">
      <button type="button" disabled={props.disabled} onClick={props.onClick}>
        {props.label}
      </button>
      {props.hint && <span className="hint">{props.hint}</span>}
    </div>
  );
}

export function CloudConfigTab({ cloud }: { cloud: DeviceCloud }) {
  if (!cloud.cloudSession) return <p className="hint">Sign in to Cloud Account to manage cloud configuration.</p>;
  const deviceId = cloud.deviceId;
  const registered = cloud.registeredCloudDevice;
  const status = cloud.iotStatus;
  const provisioned = !!status?.provisioned;
  const active = linkActive(status);
  const checking = cloud.checkState === 'checking';
  const commandActive = cloud.activeCommand !== null;

  const setUpHint = !registered ? 'Connect to cloud first' : !cloud.canControl ? 'Connect to device first' : null;
  const setUp = async () => {
    if (!deviceId) return;
    await cloud.onProvisionIotCreds(deviceId);
    await cloud.checkConnection(deviceId);
  };

  const alertHint = !cloud.canControl
    ? 'Connect device first'
    : !active
      ? "Waiting for the device's cloud link to come up — use Check Connection to re-check"
      : null;

  return (
    <div className="cloud-cards">
      <Card
        title="Cloud Account"
        badges={registered ? <Badge text="Connected" tone="ok" /> : <Badge text="Not connected" tone="off" />}
      >
        <p>Links this device to your Qorvi cloud account so it can be monitored and managed remotely.</p>
        <ErrorLine text={cloud.cloudDevicesError} />
        {cloud.cloudRegisterSuccessId && !cloud.cloudDevicesError && (
          <p className="cloud-success">Registered — ID: {cloud.cloudRegisterSuccessId}</p>
        )}
        {registered && <p className="cloud-device-line">{[registered.label, registered.serial_number].join(' · ')}</p>}
        <Action
          label={
            registered
              ? cloud.cloudDevicesBusy
                ? 'Updating…'
                : 'Update Registration'
              : cloud.cloudDevicesBusy
                ? 'Connecting…'
                : 'Connect to Cloud'
          }
          disabled={cloud.cloudDevicesBusy || !cloud.deviceHasSystemData}
          hint={cloud.deviceHasSystemData ? null : 'Hardware info not loaded yet — stay on this tab to auto-load'}
          onClick={() => void cloud.onRegisterDevice()}
        />
      </Card>

      <Card
        title="Remote Monitoring"
        badges={
          <>
            {cloud.checkState === 'done' && status && (
              <Badge text={monitoringBadge(status)} tone={active ? 'ok' : provisioned ? 'warn' : 'off'} />
            )}
            {checking && <Badge text="Checking connection…" tone="warn" />}
            {cloud.checkState === 'done' && !status && <Badge text={cloud.checkError ?? NO_RESPONSE} tone="error" />}
          </>
        }
      >
        <p>{MONITORING_TEXT}</p>
        <ErrorLine text={cloud.mqttError} />
        {provisioned ? (
          <Action
            label={checking ? 'Checking…' : 'Check Connection'}
            disabled={!cloud.canControl || commandActive || checking}
            onClick={() => deviceId && void cloud.checkConnection(deviceId)}
          />
        ) : (
          <Action
            label={cloud.mqttProvisioning ? 'Setting up…' : 'Set Up'}
            disabled={cloud.mqttProvisioning || setUpHint !== null}
            hint={setUpHint}
            onClick={() => void setUp()}
          />
        )}
      </Card>

      {provisioned && (
        <Card
          title="Test Alerts"
          badges={
            <>
              {!active && <Badge text="Cloud link connecting…" tone="warn" />}
              {cloud.testAlertState === 'ok' && <Badge text="Alert sent" tone="ok" />}
              {cloud.testAlertState === 'error' && <Badge text={cloud.testAlertError ?? 'Failed'} tone="error" />}
            </>
          }
        >
          <p>Send a test notification to verify alerts are reaching the cloud.</p>
          <Action
            label={cloud.testAlertState === 'sending' ? 'Sending…' : 'Send Test Alert'}
            disabled={!cloud.canControl || commandActive || cloud.testAlertState === 'sending' || !active}
            hint={alertHint}
            onClick={() => deviceId && void cloud.sendTestAlert(deviceId)}
          />
        </Card>
      )}

      {registered && (
        <Card title="Remove from Cloud">
          <p>
            Permanently removes this device from your cloud account and wipes any cloud credentials stored on the
            hardware. This cannot be undone.
          </p>
          <Action
            label={cloud.cloudDevicesBusy ? 'Removing…' : 'Remove from Cloud'}
            disabled={cloud.cloudDevicesBusy}
            onClick={() => void cloud.onDeregisterDevice(registered.device_id)}
          />
        </Card>
      )}
    </div>
  );
}
