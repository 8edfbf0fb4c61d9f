// The root's reads of the open device: identity reads through the one-shot
// gate, the About and WiFi tabs' reads with the WiFi status poll, and the
// hidden Diagnostics tab's cloud alerts. Each read's answer replaces the scan
// snapshot; failures are logged and change nothing else (but for GET_WIFI).

import { useEffect } from 'react';

import { bridge } from '../../bridge';
import { errorText } from '../../bridge/invoke';
import type { BleServiceStatus, JsonValue } from '../../bridge/types';
import { moduleRequestMarkers } from '../../devices/request-markers';
import { useCloudDevices } from '../../hooks/useCloudDevices';
import { useCloudSession } from '../../providers/CloudSessionProvider';
import { routes } from '../../routes';
import { routeOf } from '../../stores/routes';
import { useBleStore, useDeviceDataStore, useRouteStore } from '../../stores';
import {
  aboutTabRead,
  activeCommand,
  bleLinkReady,
  canControl,
  identityRead,
  systemSerial,
  WIFI_STATUS_POLL_MS,
  wifiStatusPollWanted,
  wifiTabRead,
  type TabReadFacts,
} from '../../devices/device-reads';
import type { ViewId, WorkspaceTabId } from '../../constants/views';
import { fileWifiReplies } from '../wifi/wifi-settings';

async function sendRead(deviceId: string, text: string): Promise<BleServiceStatus | null> {
  try {
    const snapshot = await routes.operations.link.read(deviceId, text);
    useBleStore.getState().setScanSnapshot(snapshot);
    return snapshot;
  } catch (e) {
    console.warn(`[auto-fetch] ${text} failed`, deviceId, errorText(e));
    return null;
  }
}

/**
 * A WiFi read whose answer is filed at once: the WiFi tab's watchers run only
 * while it is shown, and the workspace may be showing its loading screen
 * instead when the answer comes.
 */
async function sendWifiRead(deviceId: string, text: string): Promise<boolean> {
  const snapshot = await sendRead(deviceId, text);
  if (snapshot) fileWifiReplies(snapshot, useDeviceDataStore);
  return snapshot !== null;
}

export function useRootDeviceReads(
  view: ViewId,
  tab: WorkspaceTabId,
  deviceId: string | null,
  bootstrapping: boolean,
  setAlertLoading: (loading: boolean) => void,
): void {
  const entry = useBleStore((s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId) ?? null);
  const route = useRouteStore((s) => routeOf(s.routeByDevice, deviceId));
  const routeStatus = useRouteStore((s) => (deviceId ? (s.statusByDevice[deviceId] ?? null) : null));
  const system = useDeviceDataStore((s) => (deviceId ? s.systemByDevice[deviceId] : undefined));
  const controllerPayload = useDeviceDataStore((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined));
  const buildInfo = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined));
  const wifiStatus = useDeviceDataStore((s) => (deviceId ? s.wifiStatusByDevice[deviceId] : undefined));
  const wifiConfig = useDeviceDataStore((s) => (deviceId ? s.wifiByDevice[deviceId] : undefined));

  const control = canControl(route, entry, routeStatus);
  const command = activeCommand(entry);
  const facts: TabReadFacts = { view, tab, deviceId, entry, route, routeStatus };

  // Identity reads of the open device. The effects list only the values their
  // rule depends on, so that they run again exactly when one of them changes.
  useEffect(() => {
    console.log('[auto-fetch] gate', {
      deviceId,
      canControl: control,
      activeCommand: command,
      hasSystem: system !== undefined,
      hasController: controllerPayload !== undefined,
      connectionState: entry?.connectionState,
      commandCharacteristicReady: entry?.commandCharacteristicReady,
      v1CommandCharacteristicReady: entry?.v1CommandCharacteristicReady,
      notificationsSubscribed: entry?.notificationsSubscribed,
      pendingCommand: entry?.pendingCommand,
      bufferedResponseKind: entry?.bufferedResponseKind,
    });
    const text = identityRead(
      view,
      {
        deviceId,
        entry,
        route,
        routeStatus,
        hasSystem: system !== undefined,
        hasControllerPayload: controllerPayload !== undefined,
        hasBuildInfo: buildInfo !== undefined,
      },
      moduleRequestMarkers,
    );
    if (text && deviceId) {
      console.log(`[auto-fetch] firing ${text} for`, deviceId);
      void sendRead(deviceId, text);
    }
  }, [view, deviceId, control, route, command, system, controllerPayload, buildInfo, entry]);

  // The About tab's WiFi status.
  useEffect(() => {
    const text = aboutTabRead(facts, wifiStatus !== undefined, moduleRequestMarkers);
    if (text && deviceId) void sendWifiRead(deviceId, text);
  }, [view, tab, deviceId, control, route, command, wifiStatus]);

  // The WiFi tab's configuration; a failed read leaves it unconfigured.
  useEffect(() => {
    const text = wifiTabRead(facts, wifiConfig !== undefined);
    if (!text || !deviceId) return;
    void sendWifiRead(deviceId, text).then((ok) => {
      if (ok) return;
      console.warn(`GET_WIFI failed for ${deviceId}; treating as unconfigured`);
      const data = useDeviceDataStore.getState();
      if (data.wifiByDevice[deviceId] === undefined) data.setWifiByDevice((m) => ({ ...m, [deviceId]: {} }));
    });
  }, [view, tab, deviceId, control, route, command, wifiConfig]);

  // The WiFi tab's status poll, restarted whenever its conditions change.
  const linkReady = bleLinkReady(entry);
  useEffect(() => {
    if (!deviceId || !wifiStatusPollWanted(facts, bootstrapping)) return;
    void sendWifiRead(deviceId, 'GET_WIFI_STATUS');
    const timer = setInterval(() => void sendWifiRead(deviceId, 'GET_WIFI_STATUS'), WIFI_STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [view, tab, deviceId, control, route, bootstrapping, linkReady]);

  // The hidden Diagnostics tab's cloud alerts.
  const { session } = useCloudSession();
  const { cloudDevices } = useCloudDevices();
  useEffect(() => {
    if (view !== 'timeline' || tab !== 'diagnostics' || !session || !cloudDevices || cloudDevices.length === 0) return;
    const serial = systemSerial(system);
    const cloudDevice = cloudDevices.find((d) => d.serial_number === serial);
    if (!serial || !cloudDevice) return;
    const cloudId = cloudDevice.device_id;
    const data = useDeviceDataStore.getState();
    if (data.alertConfigByDevice[cloudId] !== undefined || data.recentAlertsByDevice[cloudId] !== undefined) return;
    setAlertLoading(true);
    Promise.all([
      bridge.cloudGetAlertConfig(cloudId, session.accessToken),
      bridge.cloudListAlerts(cloudId, session.accessToken, 10),
    ])
      .then(([config, alerts]) => {
        const d = useDeviceDataStore.getState();
        d.setAlertConfigByDevice((m) => ({ ...m, [cloudId]: config as unknown as JsonValue }));
        d.setRecentAlertsByDevice((m) => ({ ...m, [cloudId]: alerts as unknown as JsonValue }));
      })
      .catch((e: unknown) => console.warn('[diagnostics] cloud alerts failed:', errorText(e)))
      .finally(() => setAlertLoading(false));
  }, [view, tab, session, cloudDevices, system, setAlertLoading]);
}
