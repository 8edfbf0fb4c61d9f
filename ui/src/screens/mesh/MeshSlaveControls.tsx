// Manual Testing's Mesh tab: the outputs of every slave that answered the
// master's query, each switched on or off through the master.

import { useState } from 'react';

import { errorText } from '../../bridge/invoke';
import { answeringSlaves, meshControlsOffered } from './mesh-operations';
import { meshConfigOf, slavesOf, useMeshControl } from './useMeshControl';

/** Whether the open device is a mesh master with at least one answering slave. */
export function useMeshControlsOffered(deviceId: string | null): boolean {
  const mesh = useMeshControl();
  if (!deviceId) return false;
  return meshControlsOffered(
    meshConfigOf(mesh.meshConfigByDevice[deviceId]),
    slavesOf(mesh.meshSlavesByDevice[deviceId]),
  );
}

export function MeshSlaveControls({ deviceId }: { deviceId: string | null }) {
  const mesh = useMeshControl();
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const slaves = deviceId ? answeringSlaves(slavesOf(mesh.meshSlavesByDevice[deviceId])) : [];

  async function send(slaveId: number, cmd: 'OUTPUT_ON' | 'OUTPUT_OFF', output: string) {
    if (!deviceId) return;
    setSending(true);
    setError(null);
    try {
      await mesh.handleSendMeshCmd(deviceId, slaveId, cmd, { output });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSending(false);
    }
  }

  const disabled = sending || !mesh.canControlTimelineDevice;
  return (
    <section className="mesh-slave-controls" aria-label="Mesh Slave Controls">
      <h3>Mesh Slave Controls</h3>
      {slaves.length === 0 ? (
        <p className="hint">No queried slaves available. Use the Qorvi Mesh tab to query slaves first.</p>
      ) : (
        <>
          {error && <p className="settings-error">{error}</p>}
          {slaves.map((slave) => (
            <div key={slave.id} className="mesh-slave">
              <h4>Slave {slave.id}</h4>
              {slave.outputs.length === 0 ? (
                <p className="hint">No outputs reported by this slave.</p>
              ) : (
                <table aria-label={`Slave ${slave.id} outputs`}>
                  <thead>
                    <tr>
                      <th>Output</th>
                      <th>On</th>
                      <th>Off</th>
                    </tr>
                  </thead>
                  <tbody>
                    {slave.outputs.map((output) => (
                      <tr key={output}>
                        <td>{output}</td>
                        <td>
                          <button
                            type="button"
                            aria-label={`${output} On`}
                            disabled={disabled}
                            onClick={() => void send(slave.id, 'OUTPUT_ON', output)}
                          >
                            On
                          </button>
                        </td>
                        <td>
                          <button
                            type="button"
                            aria-label={`${output} Off`}
                            disabled={disabled}
                            onClick={() => void send(slave.id, 'OUTPUT_OFF', output)}
                          >
                            Off
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </div>
          ))}
        </>
      )}
    </section>
  );
}
