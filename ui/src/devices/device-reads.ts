// The root's own reads of the open device, as decisions: given what is
// stored, the device's link and route, and the one-shot markers, which one
// device text (if any) to send now. The root sends it and logs.

import type { BleDeviceSnapshot } from '../bridge/types';
import type { RequestMarkers } from './request-markers';
import type { RouteId, RouteStatus } from '../stores/routes';
import type { ViewId, WorkspaceTabId } from '../constants/views';

type LinkFlags = Pick<
  BleDeviceSnapshot,
  'connectionState' | 'commandCharacteristicReady' | 'v1CommandCharacteristicReady' | 'notificationsSubscribed'
>;
type CommandFlags = Pick<BleDeviceSnapshot, 'pendingCommand' | 'bufferedResponseKind'>;

/** Connected, with a command characteristic ready and notifications subscribed. */
export function bleLinkReady(entry: LinkFlags | null | undefined): boolean {
  return (
    !!entry &&
    entry.connectionState === 'connected' &&
    (entry.commandCharacteristicReady || entry.v1CommandCharacteristicReady) &&
    entry.notificationsSubscribed
  );
}

/** The command still being answered: the pending one, else the reply being assembled. */
export function activeCommand(entry: CommandFlags | null | undefined): string | null {
  return entry?.pendingCommand || entry?.bufferedResponseKind || null;
}

/** Whether the device can be commanded: over Bluetooth its link, else its route's health. */
export function canControl(
  route: RouteId,
  entry: LinkFlags | null | undefined,
  status: RouteStatus | null | undefined,
): boolean {
  return route === 'ble' ? bleLinkReady(entry) : status?.health === 'connected';
}

export interface OpenDeviceFacts {
  deviceId: string | null;
  entry: (LinkFlags & CommandFlags) | null;
  route: RouteId;
  routeStatus: RouteStatus | null;
  hasSystem: boolean;
  hasControllerPayload: boolean;
  hasBuildInfo: boolean;
}

/**
 * The identity read to send for the open device, at most one per pass, with
 * its marker set when one is chosen; null for none.
 */
export function identityRead(view: ViewId, facts: OpenDeviceFacts, markers: RequestMarkers): string | null {
  const { deviceId, entry } = facts;
  if (!deviceId || !canControl(facts.route, entry, facts.routeStatus) || activeCommand(entry)) return null;
  const once = (text: string) => {
    if (markers.has(deviceId, text)) return null;
    markers.add(deviceId, text);
    return text;
  };
  if (!facts.hasBuildInfo && bleLinkReady(entry)) return once('GET_BUILD_INFO');
  if (facts.route === 'ble') {
    if (!facts.hasSystem) return once('GET_SYSTEM');
    if (!facts.hasControllerPayload && view !== 'timeline') return once('GET_CONTROLLER');
  }
  return null;
}

export interface TabReadFacts {
  view: ViewId;
  tab: WorkspaceTabId;
  deviceId: string | null;
  entry: (LinkFlags & CommandFlags) | null;
  route: RouteId;
  routeStatus: RouteStatus | null;
}

function tabReady(facts: TabReadFacts, tab: WorkspaceTabId): boolean {
  return (
    facts.view === 'timeline' &&
    facts.tab === tab &&
    !!facts.deviceId &&
    canControl(facts.route, facts.entry, facts.routeStatus) &&
    bleLinkReady(facts.entry)
  );
}

/** The About tab's one-shot WiFi status read. */
export function aboutTabRead(facts: TabReadFacts, hasWifiStatus: boolean, markers: RequestMarkers): string | null {
  if (!tabReady(facts, 'about') || activeCommand(facts.entry) || hasWifiStatus) return null;
  const deviceId = facts.deviceId as string;
  if (markers.has(deviceId, 'GET_WIFI_STATUS')) return null;
  markers.add(deviceId, 'GET_WIFI_STATUS');
  return 'GET_WIFI_STATUS';
}

/** The WiFi tab's read of the stored configuration, while none is stored. */
export function wifiTabRead(facts: TabReadFacts, hasWifiConfig: boolean): string | null {
  return tabReady(facts, 'wifi-settings') && !activeCommand(facts.entry) && !hasWifiConfig ? 'GET_WIFI' : null;
}

/** Whether the WiFi tab's status poll runs. */
export function wifiStatusPollWanted(facts: TabReadFacts, bootstrapping: boolean): boolean {
  return tabReady(facts, 'wifi-settings') && !bootstrapping;
}

export const WIFI_STATUS_POLL_MS = 5_000;

/** The device serial in a system record: `serial`, else `serialNumber`, else `serial_number`. */
export function systemSerial(system: Record<string, unknown> | null | undefined): string | null {
  for (const key of ['serial', 'serialNumber', 'serial_number']) {
    const v = system?.[key];
    if (typeof v === 'string' && v !== '') return v;
    if (typeof v === 'number') return String(v);
  }
  return null;
}
