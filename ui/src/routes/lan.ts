// The thin wrappers over the back end's LAN commands. The demo device lives
// at the host name "qorvi-demo", which never reaches the back end: its calls
// go to the simulator instead.

import type { JsonObject, JsonValue, LanAck, LanDevice, StatusPeer } from '../bridge/types';
import { DEMO_DEVICE_ID, DEMO_HOST, DEMO_SERIAL, DEMO_TCP_PORT, DEMO_UDP_PORT } from '../constants/demo';
import type { RoutesEnv } from './env';

/** The demo device as discovery lists it. */
export const DEMO_LAN_DEVICE: Readonly<LanDevice> = Object.freeze({
  name: `qorvi-${DEMO_SERIAL}`,
  serial: DEMO_SERIAL,
  ip: DEMO_HOST,
  addresses: [DEMO_HOST],
  tcpPort: DEMO_TCP_PORT,
  udpPort: DEMO_UDP_PORT,
  hostname: DEMO_HOST,
});

export const isDemoRecord = (device: Pick<LanDevice, 'ip'>) => device.ip === DEMO_HOST;

export function lanWrappers(env: Pick<RoutesEnv, 'bridge' | 'simulator'>) {
  const { bridge } = env;
  return {
    /** Sends one sealed request and answers the device's acknowledgement unchanged. */
    lanCommand(
      ip: string,
      keyB64: string,
      command: string,
      args?: JsonObject,
      options: { tcpPort?: number | null; id?: string | null } = {},
    ): Promise<LanAck> {
      if (ip === DEMO_HOST) return env.simulator().simulateLanCommand(command, args ?? {});
      return bridge.lanSendCommand(ip, options.tcpPort ?? null, keyB64, options.id ?? null, command, args ?? {});
    },

    /** Switches output `output` (its number) on or off over UDP. */
    async lanLiveOutput(ip: string, keyB64: string, output: number | string, on: boolean): Promise<void> {
      const name = `output${output}`;
      if (ip === DEMO_HOST) {
        env.simulator().simulateLiveOutput(name, on);
        return;
      }
      await bridge.lanLiveOutput(ip, keyB64, name, on);
    },

    lanStagedWrite(
      ip: string,
      keyB64: string,
      file: string,
      content: string,
      tcpPort?: number | null,
    ): Promise<JsonValue> {
      if (ip === DEMO_HOST) return env.simulator().simulateStagedWrite(file, content);
      return bridge.lanWriteFileStaged(ip, tcpPort ?? null, keyB64, file, content);
    },

    lanStatusListen(peers: readonly StatusPeer[]): Promise<void> {
      return bridge.lanStatusListen(peers.filter((p) => p.ip !== DEMO_HOST && p.deviceId !== DEMO_DEVICE_ID));
    },

    /** The devices on the network, then the demo device; a failed browse gives the demo device alone. */
    async discoverLanDevices(timeoutMs?: number | null, expectSerial?: string | null): Promise<LanDevice[]> {
      let found: LanDevice[] = [];
      try {
        const answer = await bridge.lanDiscover(timeoutMs ?? null, expectSerial ?? null);
        if (Array.isArray(answer)) found = answer;
      } catch {
        // Not reported: the network then simply holds no device.
      }
      return [...found, { ...DEMO_LAN_DEVICE, addresses: [DEMO_HOST] }];
    },
  };
}

export type LanWrappers = ReturnType<typeof lanWrappers>;
