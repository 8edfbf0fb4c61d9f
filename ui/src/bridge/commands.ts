// One thin wrapper per back-end command, with the back end's argument names.
// An optional argument that the caller leaves out is sent as null, never
// omitted. Device text commands over Bluetooth go through device-text.ts.

import { invokeCommand } from './invoke';
import type {
  AdoptOutcome,
  AlertConfig,
  AlertEntry,
  AppCapabilities,
  AuthCallback,
  BleFileCache,
  BleProtocolInfo,
  BleServiceStatus,
  CloudFileInfo,
  DeviceAuthProbe,
  DeviceDetail,
  FirmwareLatest,
  GeneratedSound,
  HardwareTokenInfo,
  JsonObject,
  JsonValue,
  LanAck,
  LanDevice,
  MediaServerStatus,
  MediaUploadOffer,
  NewHardwareToken,
  OpenedShowFile,
  PickedMediaFile,
  RegisteredDevice,
  StatusPeer,
} from './types';

// Bluetooth service and devices.

export const initializeBle = () => invokeCommand<BleServiceStatus>('initialize_ble');
export const getAppCapabilities = () => invokeCommand<AppCapabilities>('get_app_capabilities');
export const getBleProtocolInfo = () => invokeCommand<BleProtocolInfo>('get_ble_protocol_info');
export const getBleScanSnapshot = () => invokeCommand<BleServiceStatus>('get_ble_scan_snapshot');
export const startBleScan = () => invokeCommand<BleServiceStatus>('start_ble_scan');
export const stopBleScan = () => invokeCommand<BleServiceStatus>('stop_ble_scan');

export const connectBleDevice = (deviceId: string) =>
  invokeCommand<BleServiceStatus>('connect_ble_device', { deviceId });

export const unmanageBleDevice = (deviceId: string) =>
  invokeCommand<BleServiceStatus>('unmanage_ble_device', { deviceId });

/** The device's current signal strength in dBm. */
export const readDeviceRssi = (peripheralId: string) => invokeCommand<number>('read_device_rssi', { peripheralId });

export const loadBleFileCache = (deviceId: string) => invokeCommand<BleFileCache>('load_ble_file_cache', { deviceId });

export async function saveBleCacheEntry(deviceId: string, key: string, md5: string, content: string): Promise<void> {
  await invokeCommand('save_ble_cache_entry', { deviceId, key, md5, content });
}

/** Asks the device to fetch and install the image of one latest-firmware record. */
export const bleOtaBeginUrl = (deviceId: string, firmware: Pick<FirmwareLatest, 'url' | 'variant' | 'sha256' | 'size'>) =>
  invokeCommand<BleServiceStatus>('ble_ota_begin_url', {
    deviceId,
    url: firmware.url,
    variant: firmware.variant,
    sha256: firmware.sha256,
    size: firmware.size,
  });

export const bleIotStartProvisioning = (deviceId: string) =>
  invokeCommand<BleServiceStatus>('ble_iot_start_provisioning', { deviceId });

export const bleSetHardwareToken = (deviceId: string, token: string) =>
  invokeCommand<BleServiceStatus>('ble_set_hardware_token', { deviceId, token });

/** Sends a LAN key (a fresh one when none is given); answers the key the device now holds, in Base64. */
export const bleProvisionLanKey = (deviceId: string, keyB64?: string | null) =>
  invokeCommand<string>('ble_provision_lan_key', { deviceId, keyB64: keyB64 ?? null });

/** Copies one line to the back end's standard output; never fails its caller. */
export async function logToBackend(message: string): Promise<void> {
  try {
    await invokeCommand('debug_log', { message });
  } catch {
    // A diagnostic line that cannot be copied is not worth a failure.
  }
}

// Adoption.

export const probeDeviceAuth = (peripheralId: string) =>
  invokeCommand<DeviceAuthProbe>('probe_device_auth', { peripheralId });

export const adoptV3 = (peripheralId: string, peerLabel: string) =>
  invokeCommand<AdoptOutcome>('adopt_v3', { peripheralId, peerLabel });

export async function adoptionResetDevice(peripheralId: string): Promise<void> {
  await invokeCommand('adoption_reset_device', { peripheralId });
}

// LAN.

export const lanDiscover = (timeoutMs?: number | null, expectSerial?: string | null) =>
  invokeCommand<LanDevice[]>('lan_discover', { timeoutMs: timeoutMs ?? null, expectSerial: expectSerial ?? null });

export const lanSendCommand = (
  ip: string,
  tcpPort: number | null | undefined,
  keyB64: string,
  id: string | null | undefined,
  command: string,
  args?: JsonObject,
) =>
  invokeCommand<LanAck>('lan_send_command', {
    ip,
    tcpPort: tcpPort ?? null,
    keyB64,
    id: id ?? null,
    command,
    args: args ?? {},
  });

/** Switches one output over UDP; the back end's default port is always used. */
export async function lanLiveOutput(ip: string, keyB64: string, output: string, state: boolean): Promise<void> {
  await invokeCommand('lan_live_output', { ip, udpPort: null, keyB64, output, state });
}

export const lanWriteFileStaged = (
  ip: string,
  tcpPort: number | null | undefined,
  keyB64: string,
  file: string,
  content: string,
) =>
  invokeCommand<JsonValue>('lan_write_file_staged', { ip, tcpPort: tcpPort ?? null, keyB64, file, content });

export async function lanStatusListen(peers: StatusPeer[]): Promise<void> {
  await invokeCommand('lan_status_listen', {
    peers: peers.map(({ deviceId, ip, keyB64 }) => ({ deviceId, ip, keyB64 })),
  });
}

// Files and media.

export const pickMediaFile = () => invokeCommand<PickedMediaFile | null>('pick_media_file', {});

export const mediaUploadStart = (path: string, deviceIp: string) =>
  invokeCommand<MediaUploadOffer>('media_upload_start', { path, deviceIp });

export const mediaUploadStatus = () => invokeCommand<MediaServerStatus | null>('media_upload_status', {});

export async function mediaUploadStop(): Promise<void> {
  await invokeCommand('media_upload_stop', {});
}

/** Answers the saved path, or null when the user cancelled. */
export const saveShowContainerToDisk = (defaultName: string, contents: string) =>
  invokeCommand<string | null>('save_show_container_to_disk', { defaultName, contents });

export const openShowFileFromDisk = () => invokeCommand<OpenedShowFile | null>('open_show_file_from_disk', {});

export const elevenlabsGenerateSound = (prompt: string, durationSeconds?: number | null) =>
  invokeCommand<GeneratedSound>('elevenlabs_generate_sound', { prompt, durationSeconds: durationSeconds ?? null });

// Cloud.

export const cloudHardwareListTokens = (accessToken: string) =>
  invokeCommand<HardwareTokenInfo[]>('cloud_hardware_list_tokens', { accessToken });

export const cloudHardwareCreateToken = (label: string, accessToken: string) =>
  invokeCommand<NewHardwareToken>('cloud_hardware_create_token', { label, accessToken });

export async function cloudHardwareRevokeToken(tokenId: string, accessToken: string): Promise<void> {
  await invokeCommand('cloud_hardware_revoke_token', { tokenId, accessToken });
}

export const cloudRegisterDevice = (label: string, controllerJson: string, systemJson: string, accessToken: string) =>
  invokeCommand<RegisteredDevice>('cloud_register_device', { label, controllerJson, systemJson, accessToken });

export const cloudListDevices = (accessToken: string) =>
  invokeCommand<RegisteredDevice[]>('cloud_list_devices', { accessToken });

export async function cloudDeleteDevice(deviceId: string, accessToken: string): Promise<void> {
  await invokeCommand('cloud_delete_device', { deviceId, accessToken });
}

export const cloudGetDevice = (deviceId: string, accessToken: string) =>
  invokeCommand<DeviceDetail>('cloud_get_device', { deviceId, accessToken });

/** The device's LAN key as the cloud holds it, in Base64. */
export async function cloudGetDeviceLanKey(deviceId: string, accessToken: string): Promise<string> {
  const reply = await invokeCommand<{ lan_key: string }>('cloud_get_device_lan_key', { deviceId, accessToken });
  return reply.lan_key;
}

export const cloudGetAlertConfig = (deviceId: string, accessToken: string) =>
  invokeCommand<AlertConfig>('cloud_get_alert_config', { deviceId, accessToken });

export const cloudListAlerts = (deviceId: string, accessToken: string, limit: number) =>
  invokeCommand<AlertEntry[]>('cloud_list_alerts', { deviceId, accessToken, limit });

export const cloudDeviceCommandSend = (deviceId: string, command: string, args: JsonValue, accessToken: string) =>
  invokeCommand<JsonObject>('cloud_device_command_send', { deviceId, command, args, accessToken });

export const cloudDeviceCommandStatus = (deviceId: string, commandId: string, accessToken: string) =>
  invokeCommand<JsonObject>('cloud_device_command_status', { deviceId, commandId, accessToken });

export const cloudDeviceCommandList = (deviceId: string, accessToken: string) =>
  invokeCommand<JsonObject>('cloud_device_command_list', { deviceId, accessToken });

export const cloudIotLiveControlGrant = (identityId: string, accessToken: string) =>
  invokeCommand<JsonValue>('cloud_iot_live_control_grant', { identityId, accessToken });

export const waitForCloudAuthCallback = (port: number, timeoutMs: number) =>
  invokeCommand<AuthCallback>('wait_for_cloud_auth_callback', { port, timeoutMs });

/** The public audio index: file names or paths. */
export const fetchMp3List = () => invokeCommand<string[]>('fetch_mp3_list');

export const cloudListFiles = (prefix: string, accessToken: string) =>
  invokeCommand<CloudFileInfo[]>('cloud_list_files', { prefix, accessToken });

/** Answers true when the file was written, false when the user cancelled. */
export const cloudDownloadFileToDisk = (downloadUrl: string, defaultName: string) =>
  invokeCommand<boolean>('cloud_download_file_to_disk', { downloadUrl, defaultName });

export const cloudUploadFileFromPath = (filePath: string, s3Key: string, accessToken: string) =>
  invokeCommand<CloudFileInfo>('cloud_upload_file_from_path', { filePath, s3Key, accessToken });

/** The pre-signed address of a stored file. */
export const cloudGetDownloadUrl = (key: string, accessToken: string) =>
  invokeCommand<string>('cloud_get_download_url', { key, accessToken });

export const cloudGetFirmwareLatest = (variant: string) =>
  invokeCommand<FirmwareLatest>('cloud_get_firmware_latest', { variant });

/** Answers the saved path, or null when the user cancelled. */
export const cloudDownloadFirmwareToDisk = (downloadUrl: string, defaultName: string) =>
  invokeCommand<string | null>('cloud_download_firmware_to_disk', { downloadUrl, defaultName });
