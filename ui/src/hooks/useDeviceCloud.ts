// The Cloud Resources panel's view of the timeline device and the cloud
// account: the device's command gate, the account's files and devices, the
// registered device that matches it, and the registration, IoT set-up, test
// alert and removal operations. The session and the files come from the
// panel (their providers sit above the hooks).

import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';

import { bridge } from '../bridge';
import { errorText } from '../bridge/invoke';
import {
  createDeviceCloudController,
  type DeviceCloudContext,
  type DeviceCloudController,
} from '../interface-cloud/device-cloud-controller';
import { registeredDeviceFor } from '../interface-cloud/device-cloud';
import type { CloudFilesOperations, CloudFilesState } from '../interface-cloud/files-controller';
import type { CloudSession } from '../interface-cloud/session-storage';
import { routes } from '../routes';
import { useBleStore, useDeviceDataStore } from '../stores';
import { useCloudDevices } from './useCloudDevices';
import { useDeviceControlGate } from './useDeviceControlGate';

export interface DeviceCloudInputs {
  session: CloudSession | null;
  files: CloudFilesState & Pick<CloudFilesOperations, 'loadCloudFiles'>;
}

const storeSnapshot = (snapshot: Parameters<ReturnType<typeof useBleStore.getState>['setScanSnapshot']>[0]) =>
  useBleStore.getState().setScanSnapshot(snapshot);

const pageClock = {
  now: () => Date.now(),
  sleep: (ms: number) => new Promise<void>((resolve) => globalThis.setTimeout(resolve, ms)),
};

export function useDeviceCloud({ session, files }: DeviceCloudInputs) {
  const gate = useDeviceControlGate();
  const deviceId = gate.timelineDeviceId;
  const devices = useCloudDevices();
  const system = useDeviceDataStore((s) => (deviceId ? s.systemByDevice[deviceId] : undefined)) ?? null;
  const controllerPayload =
    useDeviceDataStore((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined)) ?? null;
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined)) ?? null;
  const registeredCloudDevice = registeredDeviceFor(devices.cloudDevices, system);

  // The operations read the panel as it is when they run.
  const context = useRef<DeviceCloudContext>(null as unknown as DeviceCloudContext);
  context.current = {
    deviceId,
    session,
    registered: registeredCloudDevice,
    system,
    controllerPayload,
    deviceName: gate.timelineTargetDevice?.name ?? null,
  };
  const devicesRef = useRef(devices);
  devicesRef.current = devices;
  const [ops] = useState<DeviceCloudController>(() =>
    createDeviceCloudController({
      bridge: {
        sendDeviceText: (id, text) => routes.operations.link.read(id, text),
        getBleScanSnapshot: () => bridge.getBleScanSnapshot(),
        bleSetHardwareToken: (id, token) => bridge.bleSetHardwareToken(id, token),
        bleIotStartProvisioning: (id) => bridge.bleIotStartProvisioning(id),
        cloudRegisterDevice: (...a) => bridge.cloudRegisterDevice(...a),
        cloudHardwareCreateToken: (...a) => bridge.cloudHardwareCreateToken(...a),
        cloudHardwareRevokeToken: (...a) => bridge.cloudHardwareRevokeToken(...a),
        cloudDeleteDevice: (...a) => bridge.cloudDeleteDevice(...a),
      },
      devices: () => devicesRef.current,
      context: () => context.current,
      storeSnapshot,
      clock: pageClock,
      confirm: (text) => window.confirm(text),
    }),
  );
  const state = useStore(ops.store);

  const canControl = gate.canControlTimelineDevice;
  useEffect(() => ops.deviceShown(deviceId, canControl), [ops, deviceId, canControl]);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let live = true;
    bridge
      .listenEvent('iot-event', (event) => {
        const p = event.payload as { event?: unknown } | null;
        if (p && typeof p.event === 'string') ops.iotEvent(p.event);
      })
      .then(
        (stop) => {
          if (live) unlisten = stop;
          else void stop();
        },
        (e: unknown) => console.warn(`[iot] could not subscribe: ${errorText(e)}`),
      );
    return () => {
      live = false;
      void unlisten?.();
    };
  }, [ops]);

  const { loadCloudFiles } = files;
  return {
    canControl,
    deviceId,
    activeCommand: gate.timelineDeviceActiveCommand,
    device: gate.timelineTargetDevice,
    onSendCommand: ops.onSendCommand,
    onRefreshSnapshot: ops.onRefreshSnapshot,
    cloudSession: session,
    cloudConfigFiles: files.cloudConfigFiles,
    cloudAudioFiles: files.cloudAudioFiles,
    cloudFilesLoading: files.cloudFilesLoading,
    onRefreshConfigs: () => (session ? loadCloudFiles('configs', session.accessToken) : Promise.resolve()),
    onRefreshPersonalAudio: () => (session ? loadCloudFiles('audio', session.accessToken) : Promise.resolve()),
    deviceHasSystemData: system !== null && controllerPayload !== null,
    activeControllerPayload: controller ?? controllerPayload,
    cloudDevicesBusy: devices.cloudDevicesBusy,
    cloudDevicesError: devices.cloudDevicesError,
    cloudRegisterSuccessId: devices.lastRegisteredDeviceId,
    registeredCloudDevice,
    ...state,
    onRegisterDevice: ops.onRegisterDevice,
    onDeregisterDevice: ops.onDeregisterDevice,
    onProvisionIotCreds: ops.onProvisionIotCreds,
    onCheckIotStatus: ops.onCheckIotStatus,
    onTestAlert: ops.onTestAlert,
    checkConnection: ops.checkConnection,
    sendTestAlert: ops.sendTestAlert,
  };
}

export type DeviceCloud = ReturnType<typeof useDeviceCloud>;
