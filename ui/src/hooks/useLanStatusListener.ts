// Listens to the LAN status datagrams of the devices that have a LAN key and
// an endpoint, and files their fault reports.

import { useEffect, useRef } from 'react';

import { bridge } from '../bridge';
import { errorText } from '../bridge/invoke';
import { lanStatusPeers, peerSignature } from '../devices/lifecycle';
import { useOutputFaultStore } from '../faults';
import { routes } from '../routes';
import { useLanStore } from '../stores';

/** Where a status report goes: the fault store, which reads the datagram's text. */
export const lanStatusSink: { ingest: (deviceId: string, payload: unknown) => void } = {
  ingest: (deviceId, payload) => useOutputFaultStore.getState().ingest(deviceId, payload),
};

export function useLanStatusListener(): void {
  const endpoints = useLanStore((s) => s.endpointByDevice);
  const keys = useLanStore((s) => s.keyByDevice);
  const signature = useRef<string | null>(null);

  useEffect(() => {
    const peers = lanStatusPeers(endpoints, keys);
    const next = peerSignature(peers);
    if (next === signature.current) return;
    signature.current = next;
    if (peers.length === 0) return;
    routes
      .lanStatusListen(peers)
      .catch((e: unknown) => console.warn(`[lan-status] listener unavailable: ${errorText(e)}`));
  }, [endpoints, keys]);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let live = true;
    bridge
      .listenEvent('lan-status', (event) => {
        const p = event.payload as { deviceId?: unknown; payload?: unknown } | null;
        if (p && typeof p.deviceId === 'string') lanStatusSink.ingest(p.deviceId, p.payload);
      })
      .then(
        (stop) => {
          if (live) unlisten = stop;
          else void stop();
        },
        (e: unknown) => console.warn(`[lan-status] could not subscribe: ${errorText(e)}`),
      );
    return () => {
      live = false;
      void unlisten?.();
    };
  }, []);
}
