// The device-mesh operations of a master: its configuration read and write,
// the slave queries and the commands sent to a slave through it. They take
// their effects from an environment so that a fake device drives them.

import { errorText } from '../../bridge/invoke';
import { meshConfigFromReply, type MeshConfig } from '../../bridge/replies';
import type { JsonObject } from '../../bridge/json';
import { controllerOutputs, parseControllerFile } from '../../devices/controller-file';
import { meshQueryText, meshSendText, setMeshConfigText } from './mesh-rules';

/** A slave's answer: the peripherals of its controller description, or "timeout". */
export type MeshSlave = { peripherals: JsonObject } | 'timeout';

export interface MeshEnv {
  /** Sends a device text and gives the device's reply to it, or null when none came. */
  send(deviceId: string, text: string, command: string): Promise<string | null>;
  storeConfig(deviceId: string, config: MeshConfig | null): void;
  storeSlave(deviceId: string, slaveId: number, slave: MeshSlave): void;
}

export const NO_SLAVE_REPLY = 'No response from slave (timeout)';

export function meshOperations(env: MeshEnv) {
  async function handleGetMeshConfig(deviceId: string): Promise<void> {
    try {
      env.storeConfig(deviceId, meshConfigFromReply(await env.send(deviceId, 'GET_MESH_CONFIG', 'GET_MESH_CONFIG')));
    } catch {
      // A failed read leaves what was known.
    }
  }

  async function handleSetMeshConfig(deviceId: string, config: MeshConfig): Promise<string | null> {
    try {
      await env.send(deviceId, setMeshConfigText(config), 'SET_MESH_CONFIG');
      env.storeConfig(deviceId, meshConfigFromReply(await env.send(deviceId, 'GET_MESH_CONFIG', 'GET_MESH_CONFIG')));
      return null;
    } catch (e) {
      return errorText(e);
    }
  }

  async function handleQuerySlave(deviceId: string, slaveId: number): Promise<string | null> {
    try {
      const reply = await env.send(deviceId, meshQueryText(slaveId), 'MESH_QUERY_SLAVE');
      if (reply === null || reply.trim() === '') {
        env.storeSlave(deviceId, slaveId, 'timeout');
        return NO_SLAVE_REPLY;
      }
      const record = parseControllerFile(reply);
      env.storeSlave(deviceId, slaveId, record ? { peripherals: record.peripherals } : 'timeout');
      return null;
    } catch (e) {
      env.storeSlave(deviceId, slaveId, 'timeout');
      return errorText(e);
    }
  }

  async function handleSendMeshCmd(deviceId: string, slaveId: number, cmd: string, args?: JsonObject): Promise<void> {
    await env.send(deviceId, meshSendText(slaveId, cmd, args), 'MESH_SEND_CMD');
  }

  return { handleGetMeshConfig, handleSetMeshConfig, handleQuerySlave, handleSendMeshCmd };
}

/** The slaves that answered, in ascending id, with their outputs' ids. */
export function answeringSlaves(
  slaves: Readonly<Record<string, MeshSlave>> | undefined,
): { id: number; outputs: string[] }[] {
  return Object.entries(slaves ?? {})
    .filter((entry): entry is [string, { peripherals: JsonObject }] => entry[1] !== 'timeout')
    .map(([id, slave]) => ({
      id: Number(id),
      outputs: controllerOutputs({ peripherals: slave.peripherals }).map((o) => String(o.id ?? '')),
    }))
    .sort((a, b) => a.id - b.id);
}

/** Whether Manual Testing offers its Mesh tab: a master with at least one answering slave. */
export function meshControlsOffered(
  config: MeshConfig | null | undefined,
  slaves: Readonly<Record<string, MeshSlave>> | undefined,
) {
  return config?.mode === 'master' && answeringSlaves(slaves).length > 0;
}
