// The records the back-end commands answer, as the interface reads them.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// Bluetooth service and devices.

export type ConnectionState = 'disconnected' | 'connecting' | 'connected';

/** One device of the scan snapshot, every member as the back end writes it. */
export interface BleDeviceSnapshot {
  deviceId: string;
  name?: string | null;
  status: 'managed' | 'adopt';
  connectionState: ConnectionState;
  serviceDiscovered: boolean;
  characteristicCount: number;
  commandCharacteristicReady: boolean;
  dataCharacteristicReady: boolean;
  statusCharacteristicReady: boolean;
  notificationsSubscribed: boolean;
  v1CommandCharacteristicReady: boolean;
  v1EventCharacteristicReady: boolean;
  pendingCommand: string | null;
  bufferedResponseKind: string | null;
  lastResponseCommand: string | null;
  lastResponsePayload: string | null;
  /** The last signal strength, in dBm. */
  lastSeenRssi: number | null;
  earlyDataPayload: string | null;
  earlyOk: boolean;
  protocolFormat: string;
  isAdoptionProtocol: boolean;
}

/** The scan snapshot that every Bluetooth service command answers. */
export interface BleServiceStatus {
  isScanning: boolean;
  transportReady: boolean;
  scanRequestCount: number;
  pendingSessionCount: number;
  lastEvent: string;
  discoveredDevices: BleDeviceSnapshot[];
  deviceIdMigrations: Record<string, string>;
  pinRequiredDeviceIds?: string[];
}

export interface AppCapability {
  kind: string;
  label: string;
  ready: boolean;
  phase: string;
  summary: string;
}

export interface AppCapabilities {
  appName: string;
  appVersion: string;
  transports: AppCapability[];
  nextMilestone: string;
}

export interface ProtocolCommand {
  name: string;
  category: string;
  payloadShape: string;
  chunkedResponse: boolean;
}

export interface BleProtocolInfo {
  serviceUuid: string;
  characteristics: { name: string; uuid: string; role: string }[];
  commands: ProtocolCommand[];
  statuses: JsonValue;
  chunkedResponses: JsonValue;
  completionMarkers: JsonValue;
  commandFormat: JsonValue;
  pairingFlow: JsonValue;
  sessionNotes: JsonValue;
}

/** One cached device file, by its key. */
export interface BleCacheEntry {
  md5: string;
  content: string;
}
export type BleFileCache = Record<string, BleCacheEntry>;

// Adoption.

export interface DeviceAuthProbe {
  authModel: number;
  serial: string;
  model: string;
}

export type AdoptOutcome =
  | { kind: 'enrolled'; slot: number; serial: string }
  | { kind: 'notPairable'; serial: string; variant?: string | null }
  | { kind: 'storeFull'; serial: string };

// LAN.

export interface LanDevice {
  name: string;
  /** The instance label after "qorvi-"; null for a label that does not begin so. */
  serial: string | null;
  ip: string;
  addresses: string[];
  tcpPort: number;
  udpPort: number;
  hostname: string;
}

/** A device's acknowledgement of one LAN request, as it sent it. */
export interface LanAck {
  id?: string;
  status?: string;
  detail?: JsonValue;
  data?: JsonValue;
  [key: string]: JsonValue | undefined;
}

export interface StatusPeer {
  deviceId: string;
  ip: string;
  keyB64: string;
}

// Files and media.

export interface PickedMediaFile {
  path: string;
  name: string;
  size: number;
  sha256: string;
}

export interface MediaUploadOffer {
  url: string;
  sha256: string;
  size: number;
}

/** The one-shot server's record; `error` is null (or left out) while there is none. */
export interface MediaServerStatus {
  listening: boolean;
  connections: number;
  served: boolean;
  bytesSent: number;
  error?: string | null;
}

export interface OpenedShowFile {
  name: string;
  json: string;
}

export interface GeneratedSound {
  audio_b64: string;
  temp_path: string;
  filename: string;
}

// Cloud records, with the service's keys.

export interface HardwareTokenInfo {
  token_id: string;
  label: string;
  created_at: number;
}

export interface NewHardwareToken {
  token_id: string;
  token: string;
  label: string;
}

export interface RegisteredDevice {
  device_id: string;
  label: string;
  model: string;
  serial_number: string;
  firmware: string;
  controller_name: string;
  registered_at: number;
  updated_at: number | null;
}

export interface DeviceDetailMemory {
  flash: string | null;
  psram: string | null;
}

export interface DeviceDetail {
  device_id: string;
  label: string;
  serial_number: string;
  model: string;
  firmware: string;
  controller_id: string | null;
  controller_name: string;
  memory: DeviceDetailMemory | null;
  peripherals: JsonValue;
  release_date: string | null;
  company: string | null;
  registered_at: number;
  updated_at: number | null;
}

export interface AlertConfig {
  alert_enabled: boolean;
  alert_email: string | null;
  effective_email: string | null;
  thresholds: JsonValue;
  sns_subscription_arn: string | null;
}

/** One alert: its named members, then every other member of the cloud's record beside them. */
export interface AlertEntry {
  alert_id: string;
  device_id: string;
  account_id: string;
  alert_type: string;
  triggered_at: number;
  [key: string]: JsonValue;
}

export interface CloudFileInfo {
  key: string;
  size: number;
  last_modified: number;
}

export interface FirmwareLatest {
  version: string;
  url: string;
  variant: string;
  sha256: string;
  size: number;
  release_notes: string | null;
  released_at: number | null;
}

/** The browser's sign-in redirect, split at its first "?". */
export interface AuthCallback {
  path: string;
  query: string;
}
