// The Device Manager: the managed devices and those nearby, the Bluetooth and
// network scans, each device's route, auto-connect, adoption with its pair
// and SD-card dialogs, and removal. Its decisions live in device-manager.ts.

import { useEffect, useMemo, useState } from 'react';

import { bridge } from '../../bridge';
import { firmwareFileName, modelPicture } from '../../bridge/helpers';
import { errorText } from '../../bridge/invoke';
import { useDocumentSwitchGuard } from '../../hooks/useDocumentSwitchGuard';
import { useShowEditor } from '../../hooks/useShowEditor';
import { routes } from '../../routes';
import { routeKind, type RouteId } from '../../stores/routes';
import { removeManagedDevice, saveManagedDevices, startTimedScan, useBleStore, useRouteStore } from '../../stores';
import {
  adoptStep,
  cardView,
  createAutoConnect,
  deviceCards,
  displayName,
  firmwareDownloadError,
  networkScanMessage,
  NO_MODEL_TEXT,
  pairDialogFor,
  pairingInstructionFor,
  probeFailure,
  routeMenu,
  type DeviceCard,
  type PairDialog,
  type SdCardDialog,
} from './device-manager';
import { SignalStrengthBadge } from './SignalStrengthBadge';
import { BusyButton } from '../controls/BusyButton';
import { Modal } from '../dialogs/Modal';

/** Finding, probing and adopting a device go over its Bluetooth link, through the routes. */
const { link } = routes.operations;

export function DeviceManagerScreen({ onOpenDevice }: { onOpenDevice: (deviceId: string) => void }) {
  const managed = useBleStore((s) => s.cachedManagedDevices);
  const snapshot = useBleStore((s) => s.scanSnapshot);
  const scanMessage = useBleStore((s) => s.scanMessage);
  const scanBusy = useBleStore((s) => s.scanBusy);
  const removeId = useBleStore((s) => s.disconnectModalDeviceId);
  const rssiByDevice = useBleStore((s) => s.rssiByDevice);
  const routeByDevice = useRouteStore((s) => s.routeByDevice);
  const statusByDevice = useRouteStore((s) => s.statusByDevice);
  const { timelineDeviceId, setTimelineDeviceId } = useShowEditor();
  const maySwitch = useDocumentSwitchGuard();

  const [adoptingId, setAdoptingId] = useState<string | null>(null);
  const [pair, setPair] = useState<PairDialog | null>(null);
  const [sdCard, setSdCard] = useState<SdCardDialog | null>(null);
  const [cardErrors, setCardErrors] = useState<Record<string, string>>({});
  const [menuId, setMenuId] = useState<string | null>(null);
  const [netBusy, setNetBusy] = useState(false);
  const [netMessage, setNetMessage] = useState<string | null>(null);
  const [removeAck, setRemoveAck] = useState(false);

  const setCardError = (id: string, text: string | null) =>
    setCardErrors((m) => {
      const next = { ...m };
      if (text) next[id] = text;
      else delete next[id];
      return next;
    });

  const autoConnect = useMemo(
    () =>
      createAutoConnect({
        now: () => Date.now(),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        connect: (id) => link.connect(id),
        storeSnapshot: (s) => useBleStore.getState().setScanSnapshot(s),
        message: (t) => useBleStore.getState().setScanMessage(t),
        showCardError: (id, t) => setCardError(id, t),
      }),
    [],
  );
  useEffect(() => () => autoConnect.dispose(), [autoConnect]);
  useEffect(
    () => autoConnect.update(managed, snapshot, timelineDeviceId),
    [autoConnect, managed, snapshot, timelineDeviceId],
  );

  const cards = deviceCards(managed, snapshot);
  const nameOf = (id: string) => managed.find((m) => m.deviceId === id)?.name || id;

  async function scanWifi() {
    setNetBusy(true);
    setNetMessage('Looking for devices on the network…');
    try {
      const result = await routes.scanNetworkAndPromote(
        managed.map((m) => m.deviceId),
        { force: true },
      );
      setNetMessage(networkScanMessage(result, nameOf));
    } catch (e) {
      setNetMessage(`WiFi scan failed: ${errorText(e)}`);
    } finally {
      setNetBusy(false);
    }
  }

  function chooseRoute(deviceId: string, route: RouteId, available: boolean) {
    routes.chooseRoute(deviceId, route, available);
    setMenuId(null);
  }

  async function addDevice(card: DeviceCard) {
    autoConnect.clearError(card.deviceId);
    setCardError(card.deviceId, null);
    const name = displayName(card);
    setAdoptingId(card.deviceId);
    try {
      const probe = await link.probeAuth(card.deviceId);
      setPair(pairDialogFor(card.deviceId, name, probe?.model));
    } catch (e) {
      const next = probeFailure(e, name);
      if ('sdCard' in next) setSdCard(next.sdCard);
      else setCardError(card.deviceId, next.cardError);
    } finally {
      setAdoptingId(null);
    }
  }

  async function pairNow(dialog: PairDialog) {
    setAdoptingId(dialog.deviceId);
    setPair({ ...dialog, busy: true, error: null });
    let step;
    try {
      step = adoptStep(dialog, { outcome: await link.adopt(dialog.deviceId, dialog.name) });
    } catch (e) {
      step = adoptStep(dialog, { error: e });
    }
    setAdoptingId(null);
    if (step.kind === 'retry') {
      setPair(step.dialog);
      return;
    }
    setPair(null);
    if (step.kind === 'sdCard') {
      setSdCard(step.sdCard);
      return;
    }
    const list = useBleStore.getState().cachedManagedDevices;
    if (!list.some((m) => m.deviceId === dialog.deviceId)) {
      const next = [...list, { deviceId: dialog.deviceId, name: dialog.name }];
      useBleStore.getState().setCachedManagedDevices(next);
      saveManagedDevices(next);
    }
    useBleStore.getState().setScanMessage(`Paired ${dialog.name}. Connecting…`);
    try {
      useBleStore.getState().setScanSnapshot(await link.connect(dialog.deviceId));
      if (!maySwitch({ kind: 'device', deviceId: dialog.deviceId })) return;
      setTimelineDeviceId(dialog.deviceId);
      onOpenDevice(dialog.deviceId);
    } catch {
      useBleStore.getState().setScanMessage(`Paired ${dialog.name} — tap Open when it appears.`);
    }
  }

  const removing = removeId ? snapshot.discoveredDevices.find((d) => d.deviceId === removeId)?.name || removeId : null;

  return (
    <section className="device-manager" aria-label="Device Manager">
      <header className="device-manager-header">
        <div>
          <h1>Device Manager</h1>
          <p className="scan-message" role="status">
            {scanMessage}
          </p>
          {netMessage ? <p className="network-scan-message">{netMessage}</p> : null}
        </div>
        <div className="device-manager-actions">
          <BusyButton busy={scanBusy || snapshot.isScanning} onClick={() => void startTimedScan()}>
            {snapshot.isScanning ? 'Scanning...' : 'SCAN BLUETOOTH'}
          </BusyButton>
          <BusyButton busy={netBusy} onClick={() => void scanWifi()}>
            {netBusy ? 'Scanning...' : 'SCAN WIFI'}
          </BusyButton>
        </div>
      </header>

      {cards.length === 0 ? (
        <p className="device-list-empty">
          No devices found. Click <strong>SCAN</strong> to discover nearby Qorvi devices.
        </p>
      ) : (
        <ul className="device-cards" aria-label="Devices">
          {cards.map((card) => {
            const view = cardView(card, routeByDevice, statusByDevice, rssiByDevice);
            const name = displayName(card);
            return (
              <li key={card.deviceId} className="device-card card" aria-label={name}>
                <img src={modelPicture(name)} alt={name} className="device-card-picture" />
                <strong className="device-card-name">{name}</strong>
                {card.managed ? (
                  <button
                    type="button"
                    className="device-card-remove"
                    title="Remove device"
                    aria-label={`Remove ${name}`}
                    onClick={() => {
                      setRemoveAck(false);
                      useBleStore.getState().setDisconnectModalDeviceId(card.deviceId);
                    }}
                  >
                    Remove
                  </button>
                ) : null}
                <span className={`status-tag ${view.tag.className}`}>{view.tag.text}</span>
                <span className="device-card-connection">{view.connectionText}</span>
                {view.signal ? (
                  <SignalStrengthBadge
                    rssi={view.signal.rssi}
                    kind={view.signal.kind}
                    transport={view.signal.transport}
                  />
                ) : null}
                {card.managed ? (
                  <div className="device-card-route">
                    <button
                      type="button"
                      aria-expanded={menuId === card.deviceId}
                      onClick={() => setMenuId(menuId === card.deviceId ? null : card.deviceId)}
                    >
                      {`Connection type: ${routeKind(view.route).shortLabel} ▾`}
                    </button>
                    {menuId === card.deviceId ? (
                      <ul className="route-menu" role="menu">
                        {routeMenu(view.route).map(({ route, text }) => (
                          <li key={route.id} role="none">
                            <button
                              type="button"
                              role="menuitem"
                              onClick={() => chooseRoute(card.deviceId, route.id, route.available)}
                            >
                              {text}
                            </button>
                          </li>
                        ))}
                      </ul>
                    ) : null}
                    <span className={`route-chip ${view.health.health}`} title={view.chip.tooltip ?? undefined}>
                      {view.chip.text}
                    </span>
                  </div>
                ) : null}
                {cardErrors[card.deviceId] ? <p className="device-card-error">{cardErrors[card.deviceId]}</p> : null}
                {view.action === 'open' ? (
                  <button
                    type="button"
                    onClick={() => {
                      if (!maySwitch({ kind: 'device', deviceId: card.deviceId })) return;
                      setTimelineDeviceId(card.deviceId);
                      onOpenDevice(card.deviceId);
                    }}
                  >
                    Open
                  </button>
                ) : view.action === 'add' ? (
                  <button type="button" disabled={adoptingId === card.deviceId} onClick={() => void addDevice(card)}>
                    {adoptingId === card.deviceId ? 'Adopting…' : 'Add device'}
                  </button>
                ) : view.action === 'legacy' ? (
                  <span className="device-card-legacy">Legacy device (firmware too old)</span>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}

      {pair ? <PairDialogView dialog={pair} onCancel={() => setPair(null)} onPair={() => void pairNow(pair)} /> : null}
      {sdCard ? <SdCardDialogView dialog={sdCard} onClose={() => setSdCard(null)} /> : null}
      {removeId && removing !== null ? (
        <Modal
          label="Remove Device"
          className="modal card"
          onClose={() => useBleStore.getState().setDisconnectModalDeviceId(null)}
        >
          <h2>Remove Device</h2>
          <p>
            This removes {removing} from this application only. The device remains configured and paired — it is not
            reset. To restore the device to factory defaults, use <strong>Factory Reset</strong> in the device’s{' '}
            <strong>About</strong> section.
          </p>
          <p className="warning">
            Reconnecting this device later requires its current PIN. If the PIN is not known, the device will have to be
            factory reset before it can be used again.
          </p>
          <label>
            <input type="checkbox" checked={removeAck} onChange={(e) => setRemoveAck(e.target.checked)} />I understand
            the device’s PIN is required to reconnect it later.
          </label>
          <div className="dialog-buttons">
            <button type="button" onClick={() => useBleStore.getState().setDisconnectModalDeviceId(null)}>
              Cancel
            </button>
            <button
              type="button"
              disabled={!removeAck}
              onClick={() => {
                if (timelineDeviceId === removeId) setTimelineDeviceId(null);
                void removeManagedDevice(removeId);
              }}
            >
              Remove Device
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}

function PairDialogView({
  dialog,
  onCancel,
  onPair,
}: {
  dialog: PairDialog;
  onCancel: () => void;
  onPair: () => void;
}) {
  const { instruction, caution } = pairingInstructionFor(dialog.variant);
  return (
    <Modal
      label={`Pair ${dialog.name}`}
      className="modal card"
      closeOnEscape={!dialog.busy}
      onClose={() => !dialog.busy && onCancel()}
    >
      <h2>{`Pair ${dialog.name}`}</h2>
      <p>
        This device pairs by a button press rather than a PIN, so it only accepts a new computer while you put it in
        pairing mode.
      </p>
      <ol>
        <li>{instruction}</li>
        <li>
          Then choose <strong>Pair</strong> below, within about 60 seconds.
        </li>
      </ol>
      {caution ? <p className="caution">{caution}</p> : null}
      {dialog.error ? (
        <p className="dialog-error" role="alert">
          {dialog.error}
        </p>
      ) : null}
      <div className="dialog-buttons">
        <button type="button" disabled={dialog.busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" disabled={dialog.busy} onClick={onPair}>
          {dialog.busy ? 'Pairing…' : 'Pair'}
        </button>
      </div>
    </Modal>
  );
}

function SdCardDialogView({ dialog, onClose }: { dialog: SdCardDialog; onClose: () => void }) {
  return (
    <Modal label="Update firmware via SD card" className="modal card" onClose={onClose}>
      <h2>Update firmware via SD card</h2>
      <p>
        <strong>{dialog.deviceName}</strong>&apos;s firmware is too old to pair over Bluetooth. Update it from an SD
        card, then pair again.
      </p>
      {dialog.reason ? <p className="sd-card-reason">{dialog.reason}</p> : null}
      <ol>
        <li>
          Download the latest firmware below and save it to your computer — it&apos;s already named qorvi-…-v….bin for
          you.
        </li>
        <li>
          Copy that file to the root of an SD card. Don&apos;t rename it to firmware.bin — that path skips the per-model
          safety check.
        </li>
        <li>
          Delete any older qorvi-*.bin for this model from the card — the device flashes the first one it finds, so an
          old file can downgrade it.
        </li>
        <li>
          Insert the SD card and power-cycle the device. It flashes the matching image on boot, then renames the file to
          .applied. Watch the status light: it pulses light blue and magenta while writing, then blinks green three
          times when the write succeeds and reboots itself. Six red blinks mean it refused the file — usually the wrong
          model&apos;s .bin.
        </li>
        <li>
          Once it restarts on the new firmware, pair it here again. You may need to power-cycle it a second time first.
        </li>
      </ol>
      <FirmwareDownloadButton variant={dialog.variant} />
      <div className="dialog-buttons">
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}

export function FirmwareDownloadButton({ variant }: { variant: string | null }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  async function download() {
    if (!variant) return;
    setBusy(true);
    setError(null);
    setSaved(null);
    try {
      const latest = await bridge.cloudGetFirmwareLatest(variant);
      const path = await bridge.cloudDownloadFirmwareToDisk(latest.url, firmwareFileName(variant, latest.version));
      if (path) setSaved(path);
    } catch (e) {
      setError(firmwareDownloadError(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <div className="firmware-download">
      <button type="button" disabled={busy || !variant} onClick={() => void download()}>
        {busy ? 'Downloading…' : 'Download latest firmware'}
      </button>
      {!variant ? <p>{NO_MODEL_TEXT}</p> : null}
      {saved ? (
        <p>
          ✓ Saved to <strong>{saved}</strong> — copy it to the SD card root.
        </p>
      ) : null}
      {error ? <p className="dialog-error">{error}</p> : null}
    </div>
  );
}
