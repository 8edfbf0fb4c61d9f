import { describe, expect, it } from 'vitest';

import {
  answeringSlaves,
  meshControlsOffered,
  meshOperations,
  type MeshSlave,
} from '../../src/screens/mesh/mesh-operations';
import type { MeshConfig } from '../../src/bridge/replies';

const SLAVE3 = JSON.stringify({
  peripherals: {
    outputs: [
      { id: 'output1', type: 'relay' },
      { id: 'm', type: 'motor' },
    ],
  },
});

/** A master whose replies are given by command; an Error throws. */
function master(replies: Record<string, (string | null | Error)[]>) {
  const sent: string[] = [];
  const configs: (MeshConfig | null)[] = [];
  const slaves: Record<string, MeshSlave> = {};
  const ops = meshOperations({
    send: async (_id, text, command) => {
      sent.push(text);
      const next = replies[command]?.shift() ?? null;
      if (next instanceof Error) throw next;
      return next;
    },
    storeConfig: (_id, c) => configs.push(c),
    storeSlave: (_id, slave, s) => {
      slaves[String(slave)] = s;
    },
  });
  return { ops, sent, configs, slaves };
}

describe('meshOperations', () => {
  it('marks a silent or unreadable slave as timeout and keeps an answering one', async () => {
    const m = master({ MESH_QUERY_SLAVE: [SLAVE3, null, 'not json', new Error('Device busy')] });
    expect(await m.ops.handleQuerySlave('d', 3)).toBeNull();
    expect(await m.ops.handleQuerySlave('d', 7)).toBe('No response from slave (timeout)');
    expect(await m.ops.handleQuerySlave('d', 8)).toBeNull();
    expect(await m.ops.handleQuerySlave('d', 9)).toBe('Device busy');
    expect(m.sent[0]).toBe('MESH_QUERY_SLAVE:{"slave_id":3}');
    expect(m.slaves['7']).toBe('timeout');
    expect(m.slaves['8']).toBe('timeout');
    expect(m.slaves['9']).toBe('timeout');
    expect(answeringSlaves(m.slaves)).toEqual([{ id: 3, outputs: ['output1'] }]);
  });

  it('writes the configuration and reads it back; a failure is its text', async () => {
    const m = master({ GET_MESH_CONFIG: ['{"enabled":true,"mode":"slave","id":12}'] });
    expect(await m.ops.handleSetMeshConfig('d', { enabled: true, mode: 'slave', id: 12 })).toBeNull();
    expect(m.sent).toEqual(['SET_MESH_CONFIG:{"enabled":true,"mode":"slave","id":12}', 'GET_MESH_CONFIG']);
    expect(m.configs).toEqual([{ enabled: true, mode: 'slave', id: 12 }]);

    const broken = master({ SET_MESH_CONFIG: [new Error('not connected')] });
    expect(await broken.ops.handleSetMeshConfig('d', { enabled: false, mode: 'master', id: 1 })).toBe('not connected');
    expect(broken.configs).toEqual([]);
  });

  it('stores none for a configuration the device does not give, and nothing on a failure', async () => {
    const m = master({ GET_MESH_CONFIG: ['garbage', new Error('lost')] });
    await m.ops.handleGetMeshConfig('d');
    await m.ops.handleGetMeshConfig('d');
    expect(m.configs).toEqual([null]);
  });

  it('sends a slave command through the master', async () => {
    const m = master({});
    await m.ops.handleSendMeshCmd('d', 3, 'OUTPUT_ON', { output: 'output1' });
    expect(m.sent).toEqual(['MESH_SEND_CMD:{"slave_id":3,"cmd":"OUTPUT_ON","args":{"output":"output1"}}']);
  });
});

describe('meshControlsOffered', () => {
  const answered: Record<string, MeshSlave> = { '7': 'timeout', '3': { peripherals: { outputs: [] } } };
  it.each([
    [{ enabled: true, mode: 'master' as const, id: 1 }, answered, true],
    [{ enabled: true, mode: 'master' as const, id: 1 }, { '7': 'timeout' as const }, false],
    [{ enabled: true, mode: 'slave' as const, id: 1 }, answered, false],
    [null, answered, false],
  ])('for %j and %j', (config, slaves, offered) => {
    expect(meshControlsOffered(config, slaves)).toBe(offered);
  });
});
