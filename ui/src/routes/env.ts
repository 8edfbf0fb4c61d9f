// What the route logic reaches outside itself: the back end (through the
// bridge), time, the stores, the cloud session and device list, the demo
// device's simulator, the web view's digest and the console. The page builds
// one from its own (routes/index.ts); tests build theirs with fakes.

import type { Bridge } from '../bridge/bridge';
import type { JsonValue, LanAck, RegisteredDevice } from '../bridge/types';
import type { CloudSession } from '../interface-cloud/session-storage';
import type { BleStore } from '../stores/ble-store';
import type { DeviceDataStore } from '../stores/device-data-store';
import type { LanStore, RouteStore } from '../stores/routes';

/** The clock every wait and deadline of the routes goes through. */
export interface RouteClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** The demo device's LAN side, answered inside the interface. */
export interface LanSimulator {
  simulateLanCommand(command: string, args?: unknown): Promise<LanAck>;
  simulateLiveOutput(output: unknown, on: boolean): void;
  simulateStagedWrite(file: string, content: string): Promise<JsonValue>;
}

export interface CloudView {
  session: CloudSession | null;
  devices: readonly RegisteredDevice[];
}

export interface RoutesEnv {
  bridge: Pick<
    Bridge,
    | 'lanDiscover'
    | 'lanSendCommand'
    | 'lanLiveOutput'
    | 'lanWriteFileStaged'
    | 'lanStatusListen'
    | 'bleProvisionLanKey'
    | 'cloudListDevices'
    | 'cloudGetDeviceLanKey'
    | 'cloudDeviceCommandSend'
    | 'cloudDeviceCommandStatus'
    | 'sendDeviceText'
    | 'sendDeviceTextQuick'
    | 'connectBleDevice'
    | 'probeDeviceAuth'
    | 'adoptV3'
    | 'bleOtaBeginUrl'
    | 'adoptionResetDevice'
    | 'setMotorEnabled'
    | 'setMotorPotMode'
    | 'setMotorSpeed'
    | 'readMotorStatus'
  >;
  clock: RouteClock;
  routes: RouteStore;
  lan: LanStore;
  data: DeviceDataStore;
  ble: BleStore;
  /** The stored cloud session and the cloud device list as the interface holds them now. */
  cloud(): CloudView;
  /** The demo device's simulator; every call for the demo host goes there. */
  simulator(): LanSimulator;
  sha256(bytes: Uint8Array): Promise<ArrayBuffer>;
  log(line: string): void;
}

/** Waits `ms` on the routes' clock. */
export const sleep = (clock: RouteClock, ms: number) =>
  new Promise<void>((resolve) => {
    clock.setTimeout(resolve, ms);
  });
