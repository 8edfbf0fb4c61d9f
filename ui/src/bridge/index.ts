// The interface's one module for reaching the back end. `bridge` is made
// once, over the transport found when the page starts; its members are also
// exported one by one for the screens.

import { createBridge } from './bridge';
import { pickTransport, type TransportScope } from './transport';

export const bridge = createBridge(pickTransport(globalThis as unknown as TransportScope));

export const {
  activeTransport,
  hostTransport,
  invokeCommand,
  getAppVersion,
  listenEvent,
  openUrl,
  setCloseCheck,
  openChannel,
  resource,
  bluetooth,
  // Command wrappers.
  initializeBle,
  getAppCapabilities,
  getBleProtocolInfo,
  getBleScanSnapshot,
  startBleScan,
  stopBleScan,
  connectBleDevice,
  unmanageBleDevice,
  readDeviceRssi,
  loadBleFileCache,
  saveBleCacheEntry,
  bleOtaBeginUrl,
  bleIotStartProvisioning,
  bleSetHardwareToken,
  bleProvisionLanKey,
  logToBackend,
  probeDeviceAuth,
  adoptV3,
  adoptionResetDevice,
  lanDiscover,
  lanSendCommand,
  lanLiveOutput,
  lanWriteFileStaged,
  lanStatusListen,
  pickMediaFile,
  mediaUploadStart,
  mediaUploadStatus,
  mediaUploadStop,
  saveShowContainerToDisk,
  openShowFileFromDisk,
  elevenlabsGenerateSound,
  cloudHardwareListTokens,
  cloudHardwareCreateToken,
  cloudHardwareRevokeToken,
  cloudRegisterDevice,
  cloudListDevices,
  cloudDeleteDevice,
  cloudGetDevice,
  cloudGetDeviceLanKey,
  cloudGetAlertConfig,
  cloudListAlerts,
  cloudDeviceCommandSend,
  cloudDeviceCommandStatus,
  cloudDeviceCommandList,
  cloudIotLiveControlGrant,
  waitForCloudAuthCallback,
  fetchMp3List,
  cloudListFiles,
  cloudDownloadFileToDisk,
  cloudUploadFileFromPath,
  cloudGetDownloadUrl,
  cloudGetFirmwareLatest,
  cloudDownloadFirmwareToDisk,
  // Device text commands over Bluetooth.
  sendDeviceText,
  sendDeviceTextQuick,
  setMotorEnabled,
  setMotorSpeed,
  setMotorDirection,
  setMotorPotMode,
  setMotorAmpLimit,
  readMotorStatus,
  readOutputThresholds,
  writeOutputThresholds,
  readWarnings,
  pingLora,
  readMeshConfig,
  writeMeshConfig,
  queryMeshSlave,
  sendMeshCommand,
} = bridge;

export { createBridge, type Bridge } from './bridge';
export type { CommandWrappers } from './commands';
export {
  bleSendLogLine,
  bluetoothSender,
  motorSpeedValue,
  REDACTED,
  type BluetoothSender,
  type DeviceTextWrappers,
} from './device-text';
export * from './error-prefixes';
export type * from './events';
export { Channel, Resource, type BackendEventHandler, type ChannelMessage, type HostOperations } from './framework';
export * from './helpers';
export * from './invoke';
export * from './replies';
export type * from './types';
export type { BackendEvent, CloseCheck, EventHandler, Transport, Unlisten } from './transport';
