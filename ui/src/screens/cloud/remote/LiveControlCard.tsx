// The "Live Control (hold)" card: a direct broker connection on which an
// output stays on while its button or number key is held.

import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';

import { bridge } from '../../../bridge';
import { pageFetch } from '../../../interface-cloud/auth';
import { pageClock } from '../../../interface-cloud/clock';
import { getIdentityCredentials, liveControlConfigured } from '../../../interface-cloud/identity-pool';
import { createLiveControl, type LiveState } from '../../../interface-cloud/live-control';
import { LiveControlClient, type LiveSocket } from '../../../interface-cloud/live-control-client';
import type { LiveOutput } from '../../../interface-cloud/live-outputs';
import { presignIotWebSocketUrl } from '../../../interface-cloud/sigv4';

export interface LiveControlCardProps {
  idToken: string | null;
  accessToken: string | null;
  thingName: string | null;
  outputs: readonly LiveOutput[];
}

const BADGE: Record<LiveState, { text: string; tone: string }> = {
  connected: { text: 'Live', tone: 'ok' },
  connecting: { text: 'Connecting…', tone: 'busy' },
  error: { text: 'Error', tone: 'bad' },
  disconnected: { text: 'Off', tone: 'idle' },
};

/** A "[live]" line on the console and in the back end's output. */
function liveLog(line: string): void {
  console.info(line);
  void bridge.logToBackend(line);
}

function makeLiveControl() {
  return createLiveControl({
    getCredentials: (idToken) => getIdentityCredentials(pageFetch, idToken),
    grant: (identityId, accessToken) => bridge.cloudIotLiveControlGrant(identityId, accessToken),
    createClient: (listener) =>
      new LiveControlClient(
        {
          openSocket: (url, protocol) => new WebSocket(url, protocol) as unknown as LiveSocket,
          signUrl: (credentials) => presignIotWebSocketUrl(credentials, pageClock.now()),
          clock: pageClock,
          log: liveLog,
        },
        listener,
      ),
    clock: pageClock,
  });
}

const inField = (target: EventTarget | null) =>
  target instanceof HTMLInputElement ||
  target instanceof HTMLSelectElement ||
  target instanceof HTMLTextAreaElement ||
  (target instanceof HTMLElement && target.isContentEditable);

function outputLabel(output: LiveOutput, index: number, held: boolean): string {
  const name = output.name ?? output.id;
  if (held) return `● ${name} ON`;
  return `${index < 8 ? `${index + 1} · ` : ''}${name}${output.motor ? ' (motor)' : ''}`;
}

export function LiveControlCard({ idToken, accessToken, thingName, outputs }: LiveControlCardProps) {
  const [live] = useState(makeLiveControl);
  const { liveState, liveError, held } = useStore(live.store);
  const latest = useRef({ outputs, thingName });
  latest.current = { outputs, thingName };

  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      const { outputs: list, thingName: thing } = latest.current;
      if (live.keyDown({ key: e.key, repeat: e.repeat, inField: inField(e.target) }, list, thing)) e.preventDefault();
    };
    const up = (e: KeyboardEvent) => live.keyUp(e.key, latest.current.outputs, latest.current.thingName);
    const blur = () => live.releaseAll(latest.current.thingName);
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', blur);
      live.dispose();
    };
  }, [live]);

  const badge = BADGE[liveState];
  const connecting = liveState === 'connecting';
  return (
    <section className="card settings-section cloud-remote-card" aria-label="Live Control (hold)">
      <div className="settings-section-header">
        <h3>Live Control (hold)</h3>
        <span className={`cloud-badge ${badge.tone}`}>{badge.text}</span>
      </div>
      <p className="hint">
        Press-and-hold output control over a direct MQTT connection (~50–120 ms). An output is on while its button (or
        number key <strong>1–8</strong>) is held and releases when you let go; the device auto-offs after 1.5 s if the
        connection drops. Buttons come from the device's controller.json. This lane is un-acked and un-recorded — use
        Set Output for tracked operations.
      </p>
      {!liveControlConfigured() ? (
        <p className="hint">
          Live control is not configured in this build: it needs the identity pool setting CLOUD_IDENTITY_POOL_ID.
        </p>
      ) : liveState !== 'connected' ? (
        <div className="cloud-remote-row">
          <button
            type="button"
            disabled={!idToken || !accessToken || connecting}
            onClick={() => void live.connect(idToken, accessToken)}
          >
            {connecting ? 'Connecting…' : 'Connect Live Control'}
          </button>
          {!idToken && <span className="hint">Sign in first</span>}
        </div>
      ) : (
        <>
          {outputs.length === 0 ? (
            <p className="hint">
              No outputs known — connect the device over Bluetooth and open the About tab once so controller.json loads,
              then come back.
            </p>
          ) : (
            <div className="cloud-live-outputs">
              {outputs.map((output, index) => {
                const isHeld = held.includes(output.wireId);
                return (
                  <button
                    key={`${output.wireId}-${index}`}
                    type="button"
                    className={isHeld ? 'cloud-live-output held' : 'cloud-live-output'}
                    aria-pressed={isHeld}
                    disabled={!thingName}
                    title={`Hold to drive ${output.wireId}${index < 8 ? ` — or hold the ${index + 1} key` : ''}`}
                    onPointerDown={() => live.hold(output.wireId, thingName)}
                    onPointerUp={() => live.release(output.wireId, thingName)}
                    onPointerLeave={() => live.release(output.wireId, thingName)}
                    onPointerCancel={() => live.release(output.wireId, thingName)}
                    onContextMenu={(e) => e.preventDefault()}
                  >
                    {outputLabel(output, index, isHeld)}
                  </button>
                );
              })}
            </div>
          )}
          <div className="cloud-remote-row">
            <button type="button" onClick={() => live.disconnect(thingName)}>
              Disconnect
            </button>
          </div>
        </>
      )}
      {liveError && <p className="settings-error">{liveError}</p>}
    </section>
  );
}
