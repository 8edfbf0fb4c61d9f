// The About tab: what is known of the open device, its rename, storage,
// network, firmware, clock, firmware update and factory reset.

import { useMemo, useState, type ReactNode } from 'react';

import { isNewerVersion } from '../../devices/versions';
import { timeZoneChoices } from '../../show/schedule';
import { renameDevice, useDeviceDataStore, useLanStore, useRouteStore } from '../../stores';
import { BusyButton } from '../controls/BusyButton';
import { FieldButton } from '../controls/FieldButton';
import { Field, Select } from '../controls/Field';
import { TextInput } from '../controls/TextInput';
import { Modal } from '../dialogs/Modal';
import {
  clockRows,
  deviceInfoRows,
  firmwareRows,
  hardwareRows,
  hasRtc,
  networkRows,
  storageCards,
  zoneLabel,
  type Row,
} from './about-fields';
import {
  deviceOnWifi,
  firmwareWarnings,
  hardwareVariant,
  NO_VARIANT_HINT,
  notesWorthShowing,
  progressBanner,
  resetName,
} from './firmware';
import { useDeviceInfo, type DeviceInfo } from './useDeviceInfo';
import { useFirmwareActions, type FirmwareActionsState } from './useFirmwareActions';

export const RENAME_MAX = 20;

function Rows({ rows }: { rows: Row[] }) {
  return (
    <dl className="settings-rows">
      {rows.map((r) => (
        <div key={r.label}>
          <dt>{r.label}</dt>
          <dd className={r.warning ? 'settings-warning' : undefined}>{r.value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Section({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="card settings-section" aria-label={title}>
      <div className="settings-section-header">
        <h3>{title}</h3>
        {action}
      </div>
      {children}
    </section>
  );
}

export function AboutPanel() {
  const info = useDeviceInfo();
  const fw = useFirmwareActions();
  const control = info.canControlTimelineDevice;
  const active = info.timelineDeviceActiveCommand !== null;
  let body: ReactNode;
  if (!control) body = <p className="hint">Connect to a device to view device information.</p>;
  else if (!info.system && !info.hasControllerRecord) body = <p className="hint">Loading device information…</p>;
  else body = <AboutSections info={info} fw={fw} />;
  return (
    <section className="settings-screen about-panel" aria-label="About">
      <header className="settings-header">
        <h2>About</h2>
        <button type="button" disabled={!control || active} onClick={info.refresh}>
          Refresh
        </button>
      </header>
      {body}
    </section>
  );
}

function AboutSections({ info, fw }: { info: DeviceInfo; fw: FirmwareActionsState }) {
  const { deviceId, timelineTargetDevice: entry, system, controller, build, storage } = info;
  const control = info.canControlTimelineDevice;
  const active = info.timelineDeviceActiveCommand !== null;
  const route = info.route;
  const wifiStatus = useDeviceDataStore((s) => (deviceId ? s.wifiStatusByDevice[deviceId] : undefined)) ?? null;
  const endpoint = useLanStore((s) => (deviceId ? s.endpointByDevice[deviceId] : undefined));
  const routeStatus = useRouteStore((s) => (deviceId ? s.statusByDevice[deviceId] : undefined));
  const [resetOpen, setResetOpen] = useState(false);

  const identity = deviceInfoRows(entry, system, controller, build);
  const [idRow, nameRow, ...rest] = identity;
  return (
    <>
      <Section title="Device Information">
        <Rows rows={idRow ? [idRow] : []} />
        <NameRow info={info} value={nameRow?.value ?? '—'} />
        <Rows rows={rest} />
      </Section>
      <Section title="Hardware">
        <Rows rows={hardwareRows(controller)} />
      </Section>
      <Section
        title="Storage Information"
        action={
          <button
            type="button"
            disabled={route !== 'ble' || !control || active}
            title={route !== 'ble' ? 'Storage refresh (GET_STORAGE) is only available over Bluetooth' : undefined}
            onClick={info.refreshStorage}
          >
            Refresh Storage
          </button>
        }
      >
        {storage ? (
          <div className="settings-cards">
            {storageCards(storage).map((c) => (
              <div key={c.title} className="card settings-card" aria-label={c.title}>
                <h3>{c.title}</h3>
                {c.usage === null ? (
                  <span className="hint">Not available</span>
                ) : (
                  <>
                    <strong>{c.usage}</strong>
                    <div
                      className={`usage-bar ${c.warning ? 'warning' : ''}`}
                      role="progressbar"
                      aria-valuenow={c.percent ?? 0}
                      aria-valuemin={0}
                      aria-valuemax={100}
                    >
                      <span style={{ width: `${c.percent ?? 0}%` }} />
                    </div>
                    <span className="hint">{`${c.percent ?? 0}% used`}</span>
                    <span className="hint">{c.free}</span>
                  </>
                )}
              </div>
            ))}
          </div>
        ) : (
          <p className="hint">Loading storage info…</p>
        )}
      </Section>
      <Section title="Network Information">
        <Rows rows={networkRows({ wifiStatus, route, endpoint, routeStatus, system })} />
      </Section>
      {build && (
        <Section title="Firmware">
          <Rows rows={firmwareRows(build)} />
        </Section>
      )}
      {hasRtc(controller) && <ClockSection info={info} fw={fw} />}
      <FirmwareUpdate info={info} fw={fw} onWifi={deviceOnWifi(wifiStatus, route, endpoint)} />
      {entry && (
        <Section title="Danger Zone">
          <p className="hint">Wipes the device bond. The device must be re-adopted after reset.</p>
          <div className="settings-actions">
            <button type="button" className="danger" disabled={!control || active} onClick={() => setResetOpen(true)}>
              Factory Reset
            </button>
          </div>
        </Section>
      )}
      {resetOpen && deviceId && (
        <FactoryResetDialog
          name={resetName(entry)}
          onClose={() => setResetOpen(false)}
          onConfirm={() => fw.factoryReset(deviceId, resetName(entry))}
        />
      )}
    </>
  );
}

function NameRow({ info, value }: { info: DeviceInfo; value: string }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [saving, setSaving] = useState(false);
  const canRename = info.timelineTargetDevice !== null && info.canControlTimelineDevice;
  const trimmed = draft.trim();
  const save = async () => {
    if (!info.deviceId || trimmed === '' || saving) return;
    setSaving(true);
    await renameDevice(info.deviceId, trimmed);
    setSaving(false);
    setEditing(false);
  };
  return (
    <dl className="settings-rows">
      <dt>Name</dt>
      <dd>
        {editing ? (
          <span className="settings-actions">
            <TextInput
              aria-label="Device name"
              value={draft}
              maxLength={RENAME_MAX}
              autoFocus
              onChange={(e) => setDraft(Array.from(e.target.value).slice(0, RENAME_MAX).join(''))}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && trimmed !== '') void save();
                if (e.key === 'Escape') setEditing(false);
              }}
            />
            <FieldButton disabled={trimmed === '' || saving} onClick={() => void save()}>
              {saving ? 'Saving…' : 'Save'}
            </FieldButton>
            <button type="button" onClick={() => setEditing(false)}>
              Cancel
            </button>
          </span>
        ) : (
          <span className="settings-actions">
            {value}
            {canRename && (
              <button
                type="button"
                disabled={info.timelineDeviceActiveCommand !== null}
                onClick={() => {
                  setDraft(
                    Array.from(value === '—' ? '' : value)
                      .slice(0, RENAME_MAX)
                      .join(''),
                  );
                  setEditing(true);
                }}
              >
                Rename
              </button>
            )}
          </span>
        )}
      </dd>
    </dl>
  );
}

function ClockSection({ info, fw }: { info: DeviceInfo; fw: FirmwareActionsState }) {
  const deviceId = info.deviceId;
  const reading = useDeviceDataStore((s) => (deviceId ? s.rtcByDevice[deviceId] : undefined));
  const zones = useMemo(() => {
    const list = timeZoneChoices();
    return list.includes(fw.deviceTimezone) ? list : [fw.deviceTimezone, ...list];
  }, [fw.deviceTimezone]);
  const rows = clockRows(
    reading && typeof reading === 'object' && !Array.isArray(reading) ? reading : null,
    fw.deviceTimezone,
  );
  const disabled = !info.canControlTimelineDevice || info.timelineDeviceActiveCommand !== null;
  return (
    <Section title="Real-Time Clock (DS3231)">
      <Field label="Timezone">
        <Select value={fw.deviceTimezone} onChange={(e) => fw.setDeviceTimezone(e.target.value)}>
          {zones.map((z) => (
            <option key={z} value={z}>
              {zoneLabel(z)}
            </option>
          ))}
        </Select>
      </Field>
      {rows ? <Rows rows={rows} /> : <p className="hint">Clock not yet read.</p>}
      <div className="settings-actions">
        <button type="button" disabled={disabled} onClick={() => deviceId && void fw.readClock(deviceId)}>
          Read Clock
        </button>
        <button type="button" disabled={disabled} onClick={() => deviceId && void fw.syncClock(deviceId)}>
          Sync to Now
        </button>
      </div>
    </Section>
  );
}

function FirmwareUpdate({ info, fw, onWifi }: { info: DeviceInfo; fw: FirmwareActionsState; onWifi: boolean }) {
  const { deviceId, build } = info;
  const progress = useDeviceDataStore((s) => (deviceId ? s.otaProgressByDevice[deviceId] : undefined));
  const control = info.canControlTimelineDevice;
  const active = info.timelineDeviceActiveCommand !== null;
  const variant = hardwareVariant(build);
  const current = typeof build?.version === 'string' ? build.version : '';
  const banner = progressBanner(progress);
  const latest = fw.latest;
  const newer = latest !== null && isNewerVersion(latest.version, current);
  return (
    <Section title="Firmware Update">
      {firmwareWarnings(build).map((w) => (
        <p key={w} className="settings-warning">
          {w}
        </p>
      ))}
      <div>
        <strong>📶 Download over the device's WiFi</strong>
        <p className="hint">
          {onWifi
            ? 'Downloads and installs on the device over its own WiFi connection.'
            : 'Downloads and installs on the device over its WiFi connection — connect it to a network in WiFi Settings first.'}
        </p>
      </div>
      {banner && (
        <p
          className={`settings-banner ${banner.error ? 'error' : ''}`}
          role={banner.error ? 'alert' : 'status'}
          aria-label="Update progress"
        >
          {banner.text}
        </p>
      )}
      {fw.checkError && (
        <p className="settings-banner error" role="alert">
          {fw.checkError}
        </p>
      )}
      {latest && current !== '' && !newer && !banner && <p>{`✓ Firmware is up to date (v${current})`}</p>}
      {newer && (
        <div>
          <p>
            <strong>{`Update available: v${latest.version}`}</strong>{' '}
            <span className="hint">{`(current v${current})`}</span>
          </p>
          {notesWorthShowing(latest.release_notes) && <p className="hint">{latest.release_notes}</p>}
        </div>
      )}
      <div className="settings-actions">
        {newer && (
          <button
            type="button"
            disabled={!control || (info.route === 'ble' && active)}
            onClick={() => deviceId && void fw.installUpdate(deviceId)}
          >
            Install Update
          </button>
        )}
        <BusyButton
          disabled={!control || variant === ''}
          busy={active || fw.checking}
          title={
            variant === '' ? NO_VARIANT_HINT : 'Check the cloud for a newer firmware build for this hardware model'
          }
          onClick={() => deviceId && void fw.checkForUpdate(deviceId, variant)}
        >
          {fw.checking ? 'Checking…' : 'Check for Update'}
        </BusyButton>
      </div>
      {variant === '' && <p className="hint">{NO_VARIANT_HINT}</p>}
      <div className="settings-actions firmware-url">
        <TextInput
          aria-label="Firmware URL"
          placeholder="Or paste a firmware HTTPS URL…"
          value={fw.flashUrl}
          onChange={(e) => fw.setFlashUrl(e.target.value)}
        />
        <FieldButton
          disabled={!control || active || fw.flashUrl.trim() === ''}
          onClick={() => deviceId && void fw.flashFromUrl(deviceId, fw.flashUrl)}
        >
          Flash URL
        </FieldButton>
      </div>
    </Section>
  );
}

function FactoryResetDialog({
  name,
  onClose,
  onConfirm,
}: {
  name: string;
  onClose: () => void;
  onConfirm: () => Promise<unknown>;
}) {
  const [running, setRunning] = useState(false);
  const confirm = async () => {
    setRunning(true);
    await onConfirm();
    setRunning(false);
    onClose();
  };
  return (
    <Modal label="Factory Reset Device" onClose={() => !running && onClose()}>
      <header className="modal-header">
        <h2 className="modal-title">Factory Reset Device</h2>
      </header>
      <div className="modal-body">
        <p>
          This will wipe the bond on <strong>{name}</strong>. The device will need to be re-adopted. This cannot be
          undone.
        </p>
      </div>
      <div className="modal-actions">
        <button type="button" disabled={running} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="danger" disabled={running} onClick={() => void confirm()}>
          {running ? 'Resetting…' : 'Factory Reset'}
        </button>
      </div>
    </Modal>
  );
}
