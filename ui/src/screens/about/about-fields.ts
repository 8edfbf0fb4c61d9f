// What the About tab shows of a device, as rows of label and value: its
// identity, hardware, storage, network, firmware and clock. Pure: the panel
// hands in the records the store holds.

import { findField, UNKNOWN_FIELD, type StorageArea, type StorageInfo } from '../../bridge/device-replies';
import { isJsonObject } from '../../bridge/json';
import type { BleDeviceSnapshot } from '../../bridge/types';
import { formatByteSize, formatFlashSize, usedPercent } from '../../devices/format';
import { isLanRoute, type LanEndpoint, type RouteId, type RouteStatus } from '../../stores/routes';

export interface Row {
  label: string;
  value: string;
  warning?: boolean;
}

type Rec = Record<string, unknown> | null | undefined;

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const isTrue = (v: unknown) => v === true || v === 'true';
export const NOT_READ_YET = 'Not read yet — press Refresh';

/** Section 1, Device Information (without the rename editor). */
export function deviceInfoRows(entry: BleDeviceSnapshot | null, system: Rec, controller: Rec, build: Rec): Row[] {
  let firmware =
    text(build?.version) ?? findField(controller, 'firmware', 'firmwareVersion', 'firmware_version', 'version');
  if (firmware === UNKNOWN_FIELD) firmware = NOT_READ_YET;
  return [
    { label: 'ID', value: entry?.deviceId || '—' },
    { label: 'Name', value: text(entry?.name) ?? '—' },
    { label: 'Model', value: findField(system, 'model') },
    { label: 'Serial Number', value: findField(system, 'serial', 'serialNumber', 'serial_number') },
    { label: 'Firmware Version', value: firmware },
    { label: 'Release Date', value: findField(system, 'release_date', 'release_data', 'releaseDate', 'releaseData') },
    { label: 'Company', value: findField(system, 'company', 'manufacturer', 'vendor') },
  ];
}

const peripheralsOf = (controller: Rec): Record<string, unknown> =>
  isJsonObject(controller?.peripherals) ? controller.peripherals : {};

export const hasRtc = (controller: Rec) => isJsonObject(controller?.modules) && isTrue(controller.modules.rtc);
const hasLora = (controller: Rec) => isJsonObject(controller?.modules) && isTrue(controller.modules.lora);

function outputsText(controller: Rec): string {
  const outputs = peripheralsOf(controller).outputs;
  const withId = Array.isArray(outputs)
    ? outputs.filter((o): o is Record<string, unknown> => isJsonObject(o) && o.id !== undefined && o.id !== null)
    : [];
  const n = withId.length;
  if (n === 0) return findField(controller, 'outputCount', 'output_count', 'outputs');
  const types = [...new Set(withId.map((o) => text(o.type)).filter((t): t is string => t !== null))];
  if (types.length === 1) return `${n} (${types[0]})`;
  if (types.length > 1) return `${n} (mixed: ${types.join(', ')})`;
  return String(n);
}

function inputsText(controller: Rec): string {
  const p = peripheralsOf(controller);
  if (Array.isArray(p.intputs)) return String(p.intputs.length);
  if (Array.isArray(p.inputs)) return String(p.inputs.length);
  return findField(controller, 'inputCount', 'input_count');
}

function audioText(controller: Rec): string {
  const audio = peripheralsOf(controller).audio;
  const parts = (Array.isArray(audio) ? audio : [])
    .filter(isJsonObject)
    .filter((a) => a.id !== undefined && a.id !== null && a.id !== '')
    .map((a) =>
      a.power !== undefined && a.power !== null && a.power !== ''
        ? `${String(a.id)} (${String(a.power)})`
        : String(a.id),
    );
  return parts.length > 0 ? parts.join(', ') : UNKNOWN_FIELD;
}

/** Section 2, Hardware, from the controller record. */
export function hardwareRows(controller: Rec): Row[] {
  const rows: Row[] = [
    {
      label: 'Flash Memory',
      value: formatFlashSize(findField(controller, 'flash', 'flashMemory', 'flashSize', 'flash_size')),
    },
  ];
  const ext = findField(controller, 'extflash', 'extFlash', 'ext_flash');
  if (ext !== UNKNOWN_FIELD && ext !== '0' && ext !== '')
    rows.push({ label: 'External Flash', value: formatFlashSize(ext) });
  if (hasRtc(controller)) rows.push({ label: 'RTC', value: 'DS3231' });
  if (hasLora(controller)) rows.push({ label: 'LoRa', value: 'RA-02 (SX1278) 433 MHz' });
  rows.push({ label: 'Outputs', value: outputsText(controller) });
  rows.push({ label: 'Inputs', value: inputsText(controller) });
  rows.push({ label: 'Audio', value: audioText(controller) });
  return rows;
}

export interface StorageCard {
  title: string;
  /** "{used} / {total}", or none when not available. */
  usage: string | null;
  percent: number | null;
  warning: boolean;
  free: string | null;
}

function storageCard(title: string, area: StorageArea | undefined): StorageCard {
  if (!area || area.total === null || area.used === null)
    return { title, usage: null, percent: null, warning: false, free: null };
  const percent = usedPercent(area.used, area.total);
  return {
    title,
    usage: `${formatByteSize(area.used)} / ${formatByteSize(area.total)}`,
    percent,
    warning: percent !== null && percent > 80,
    free: `${formatByteSize(area.free)} free`,
  };
}

/** Section 3's two cards. */
export function storageCards(info: StorageInfo): StorageCard[] {
  return [storageCard('SD Card Storage', info.sdcard), storageCard('Internal Storage', info.spiffs)];
}

export interface NetworkFacts {
  wifiStatus: Rec;
  route: RouteId;
  endpoint: LanEndpoint | null | undefined;
  routeStatus: RouteStatus | null | undefined;
  system: Rec;
}

const numberText = (v: unknown): string | null => (typeof v === 'number' && Number.isFinite(v) ? String(v) : null);

/** Section 4, Network Information. */
export function networkRows(f: NetworkFacts): Row[] {
  const lan = isLanRoute(f.route);
  const systemIp = findField(f.system, 'ip', 'ipAddress', 'ip_address', 'localIp', 'local_ip');
  const address =
    text(f.wifiStatus?.ip) ?? (lan ? text(f.endpoint?.ip) : null) ?? (systemIp !== UNKNOWN_FIELD ? systemIp : null);
  const connected = f.wifiStatus?.connected === true || address !== null;
  if (!connected) return [{ label: 'Status', value: 'Not connected' }];
  const ssid = text(f.wifiStatus?.ssid);
  const rssi = numberText(f.wifiStatus?.rssi);
  const signal = lan ? numberText(f.routeStatus?.signal) : null;
  return [
    { label: 'Status', value: ssid ? `Connected — ${ssid}` : 'Connected' },
    { label: 'IP Address', value: address ?? 'Unknown' },
    {
      label: 'Signal Strength',
      value:
        rssi !== null
          ? `${rssi} dBm`
          : signal !== null
            ? `${signal} dBm`
            : findField(f.system, 'rssi', 'signalStrength', 'signal_strength', 'signal'),
    },
  ];
}

/** Section 5, Firmware, shown only with a build record. */
export function firmwareRows(build: Rec): Row[] {
  const rows: Row[] = [];
  const version = text(build?.version);
  const number = text(build?.build);
  if (version) rows.push({ label: 'Version', value: version });
  if (number) rows.push({ label: 'Build', value: number });
  if (build?.rollback === true) rows.push({ label: 'Rollback', value: 'Available', warning: true });
  return rows;
}

/**
 * A Unix time as "YYYY-MM-DD  HH:MM" in `zone` (24-hour; a midnight the
 * platform writes as "24" reads "00"); the UTC clock when the zone is unknown.
 */
export function formatClock(unixSeconds: number, zone: string): string {
  const at = new Date(unixSeconds * 1000);
  const parts = (tz: string) =>
    new Intl.DateTimeFormat('en-US', {
      timeZone: tz,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).formatToParts(at);
  let list: Intl.DateTimeFormatPart[];
  try {
    list = parts(zone);
  } catch {
    list = parts('UTC');
  }
  const get = (type: string) => list.find((p) => p.type === type)?.value ?? '';
  const hour = get('hour') === '24' ? '00' : get('hour');
  return `${get('year')}-${get('month')}-${get('day')}  ${hour}:${get('minute')}`;
}

/** Section 6's rows for a clock reading. */
export function clockRows(reading: Rec, zone: string): Row[] | null {
  if (!reading || typeof reading.unix !== 'number') return null;
  const temp = typeof reading.temp_c === 'number' && Number.isFinite(reading.temp_c) ? reading.temp_c : 0;
  return [
    { label: `Time (${zone})`, value: formatClock(reading.unix, zone) },
    { label: 'Time (UTC)', value: typeof reading.iso === 'string' ? reading.iso : '—' },
    { label: 'Temperature', value: `${temp.toFixed(1)} °C` },
    { label: 'Clock Running', value: reading.running === true ? 'Yes' : 'No — battery may be dead' },
  ];
}

/** A zone's name as the selector shows it. */
export const zoneLabel = (zone: string) => zone.replace(/_/g, ' ');
