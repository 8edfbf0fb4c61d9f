// One thin wrapper per back-end command, with the back end's argument names.
// An optional argument that the caller leaves out is sent as null, never
// omitted. Device text commands over Bluetooth go through device-text.ts.

import type { CommandCaller } from './invoke';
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

/** The wrappers, each calling its command through `call`. */
export function commandWrappers(call: CommandCaller) {
  // Diagnostic lines go out one after another, so that they reach the back
  // end's output in the order they were written.
  let lastLine: Promise<void> = Promise.resolve();
  return {
    // Bluetooth service and devices.

    initializeBle: () => call<BleServiceStatus>('initialize_ble'),
    getAppCapabilities: () => call<AppCapabilities>('get_app_capabilities'),
    getBleProtocolInfo: () => call<BleProtocolInfo>('get_ble_protocol_info'),
    getBleScanSnapshot: () => call<BleServiceStatus>('get_ble_scan_snapshot'),
    startBleScan: () => call<BleServiceStatus>('start_ble_scan'),
    stopBleScan: () => call<BleServiceStatus>('stop_ble_scan'),

    connectBleDevice: (deviceId: string) => call<BleServiceStatus>('connect_ble_device', { deviceId }),

    unmanageBleDevice: (deviceId: string) => call<BleServiceStatus>('unmanage_ble_device', { deviceId }),

    /** The device's current signal strength in dBm. */
    readDeviceRssi: (peripheralId: string) => call<number>('read_device_rssi', { peripheralId }),

    loadBleFileCache: (deviceId: string) => call<BleFileCache>('load_ble_file_cache', { deviceId }),

    async saveBleCacheEntry(deviceId: string, key: string, md5: string, content: string): Promise<void> {
      await call('save_ble_cache_entry', { deviceId, key, md5, content });
    },

    /** Asks the device to fetch and install the image of one latest-firmware record. */
    bleOtaBeginUrl: (deviceId: string, firmware: Pick<FirmwareLatest, 'url' | 'variant' | 'sha256' | 'size'>) =>
      call<BleServiceStatus>('ble_ota_begin_url', {
        deviceId,
        url: firmware.url,
        variant: firmware.variant,
        sha256: firmware.sha256,
        size: firmware.size,
      }),

    bleIotStartProvisioning: (deviceId: string) => call<BleServiceStatus>('ble_iot_start_provisioning', { deviceId }),

    bleSetHardwareToken: (deviceId: string, token: string) =>
      call<BleServiceStatus>('ble_set_hardware_token', { deviceId, token }),

    /** Sends a LAN key (a fresh one when none is given); answers the key the device now holds, in Base64. */
    bleProvisionLanKey: (deviceId: string, keyB64?: string | null) =>
      call<string>('ble_provision_lan_key', { deviceId, keyB64: keyB64 ?? null }),

    /** Copies one line to the back end's standard output, after the lines before it; never fails its caller. */
    logToBackend(message: string): Promise<void> {
      lastLine = lastLine.then(() =>
        call('debug_log', { message }).then(
          () => undefined,
          // A diagnostic line that cannot be copied is not worth a failure.
          () => undefined,
        ),
      );
      return lastLine;
    },

    // Adoption.

    probeDeviceAuth: (peripheralId: string) => call<DeviceAuthProbe>('probe_device_auth', { peripheralId }),

    adoptV3: (peripheralId: string, peerLabel: string) => call<AdoptOutcome>('adopt_v3', { peripheralId, peerLabel }),

    async adoptionResetDevice(peripheralId: string): Promise<void> {
      await call('adoption_reset_device', { peripheralId });
    },

    // LAN.

    lanDiscover: (timeoutMs?: number | null, expectSerial?: string | null) =>
      call<LanDevice[]>('lan_discover', { timeoutMs: timeoutMs ?? null, expectSerial: expectSerial ?? null }),

    lanSendCommand: (
      ip: string,
      tcpPort: number | null | undefined,
      keyB64: string,
      id: string | null | undefined,
      command: string,
      args?: JsonObject,
    ) =>
      call<LanAck>('lan_send_command', {
        ip,
        tcpPort: tcpPort ?? null,
        keyB64,
        id: id ?? null,
        command,
        args: args ?? {},
      }),

    /** Switches one output over UDP; the back end's default port is always used. */
    async lanLiveOutput(ip: string, keyB64: string, output: string, state: boolean): Promise<void> {
      await call('lan_live_output', { ip, udpPort: null, keyB64, output, state });
    },

    lanWriteFileStaged: (
      ip: string,
      tcpPort: number | null | undefined,
      keyB64: string,
      file: string,
      content: string,
    ) => call<JsonValue>('lan_write_file_staged', { ip, tcpPort: tcpPort ?? null, keyB64, file, content }),

    async lanStatusListen(peers: StatusPeer[]): Promise<void> {
      await call('lan_status_listen', {
        peers: peers.map(({ deviceId, ip, keyB64 }) => ({ deviceId, ip, keyB64 })),
      });
    },

    // Files and media.

    pickMediaFile: () => call<PickedMediaFile | null>('pick_media_file', {}),

    mediaUploadStart: (path: string, deviceIp: string) =>
      call<MediaUploadOffer>('media_upload_start', { path, deviceIp }),

    mediaUploadStatus: () => call<MediaServerStatus | null>('media_upload_status', {}),

    async mediaUploadStop(): Promise<void> {
      await call('media_upload_stop', {});
    },

    /** Answers the saved path, or null when the user cancelled. */
    saveShowContainerToDisk: (defaultName: string, contents: string) =>
      call<string | null>('save_show_container_to_disk', { defaultName, contents }),

    /** `title` names what the file is opened for; the dialog opens a show without it. */
    openShowFileFromDisk: (title?: string | null) =>
      call<OpenedShowFile | null>('open_show_file_from_disk', { title: title ?? null }),

    elevenlabsGenerateSound: (prompt: string, durationSeconds?: number | null) =>
      call<GeneratedSound>('elevenlabs_generate_sound', { prompt, durationSeconds: durationSeconds ?? null }),

    // Cloud.

    cloudHardwareListTokens: (accessToken: string) =>
      call<HardwareTokenInfo[]>('cloud_hardware_list_tokens', { accessToken }),

    cloudHardwareCreateToken: (label: string, accessToken: string) =>
      call<NewHardwareToken>('cloud_hardware_create_token', { label, accessToken }),

    async cloudHardwareRevokeToken(tokenId: string, accessToken: string): Promise<void> {
      await call('cloud_hardware_revoke_token', { tokenId, accessToken });
    },

    cloudRegisterDevice: (label: string, controllerJson: string, systemJson: string, accessToken: string) =>
      call<RegisteredDevice>('cloud_register_device', { label, controllerJson, systemJson, accessToken }),

    cloudListDevices: (accessToken: string) => call<RegisteredDevice[]>('cloud_list_devices', { accessToken }),

    async cloudDeleteDevice(deviceId: string, accessToken: string): Promise<void> {
      await call('cloud_delete_device', { deviceId, accessToken });
    },

    cloudGetDevice: (deviceId: string, accessToken: string) =>
      call<DeviceDetail>('cloud_get_device', { deviceId, accessToken }),

    /** The device's LAN key as the cloud holds it, in Base64. */
    async cloudGetDeviceLanKey(deviceId: string, accessToken: string): Promise<string> {
      const reply = await call<{ lan_key: string }>('cloud_get_device_lan_key', { deviceId, accessToken });
      return reply.lan_key;
    },

    cloudGetAlertConfig: (deviceId: string, accessToken: string) =>
      call<AlertConfig>('cloud_get_alert_config', { deviceId, accessToken }),

    cloudListAlerts: (deviceId: string, accessToken: string, limit: number) =>
      call<AlertEntry[]>('cloud_list_alerts', { deviceId, accessToken, limit }),

    cloudDeviceCommandSend: (deviceId: string, command: string, args: JsonValue, accessToken: string) =>
      call<JsonObject>('cloud_device_command_send', { deviceId, command, args, accessToken }),

    cloudDeviceCommandStatus: (deviceId: string, commandId: string, accessToken: string) =>
      call<JsonObject>('cloud_device_command_status', { deviceId, commandId, accessToken }),

    cloudDeviceCommandList: (deviceId: string, accessToken: string) =>
      call<JsonObject>('cloud_device_command_list', { deviceId, accessToken }),

    cloudIotLiveControlGrant: (identityId: string, accessToken: string) =>
      call<JsonValue>('cloud_iot_live_control_grant', { identityId, accessToken }),

    waitForCloudAuthCallback: (port: number, timeoutMs: number) =>
      call<AuthCallback>('wait_for_cloud_auth_callback', { port, timeoutMs }),

    /** The public audio index: file names or paths. */
    fetchMp3List: () => call<string[]>('fetch_mp3_list'),

    cloudListFiles: (prefix: string, accessToken: string) =>
      call<CloudFileInfo[]>('cloud_list_files', { prefix, accessToken }),

    /** Answers true when the file was written, false when the user cancelled. */
    cloudDownloadFileToDisk: (downloadUrl: string, defaultName: string) =>
      call<boolean>('cloud_download_file_to_disk', { downloadUrl, defaultName }),

    cloudUploadFileFromPath: (filePath: string, s3Key: string, accessToken: string) =>
      call<CloudFileInfo>('cloud_upload_file_from_path', { filePath, s3Key, accessToken }),

    /** The pre-signed address of a stored file. */
    cloudGetDownloadUrl: (key: string, accessToken: string) =>
      call<string>('cloud_get_download_url', { key, accessToken }),

    cloudGetFirmwareLatest: (variant: string) => call<FirmwareLatest>('cloud_get_firmware_latest', { variant }),

    /** Answers the saved path, or null when the user cancelled. */
    cloudDownloadFirmwareToDisk: (downloadUrl: string, defaultName: string) =>
      call<string | null>('cloud_download_firmware_to_disk', { downloadUrl, defaultName }),
  };
}

export type CommandWrappers = ReturnType<typeof commandWrappers>;
