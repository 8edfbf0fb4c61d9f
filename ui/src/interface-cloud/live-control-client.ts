// A small MQTT client over the page's WebSocket for live control: it opens
// the signed broker address, waits for the broker's CONNACK, pings every
// 30 s and publishes output on/off messages. It never reconnects on its own.
// Its log lines never hold the signed address: that carries the session token.

import type { CloudClock, TimerHandle } from './clock';
import { connackReturnCode, connectPacket, DISCONNECT, PINGREQ, publishPacket } from './mqtt';
import type { BrokerCredentials } from './sigv4';

export type LiveClientState = 'connecting' | 'connected' | 'error' | 'disconnected';
export type LiveStateListener = (state: LiveClientState, error?: string) => void;

/** The part of a WebSocket the client uses. */
export interface LiveSocket {
  readonly readyState: number;
  binaryType: string;
  send(data: Uint8Array): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { code: number }) => void) | null;
}

export interface LiveClientDeps {
  /** Opens a WebSocket to `url` with the one subprotocol. */
  openSocket(url: string, protocol: string): LiveSocket;
  /** The signed broker address for these credentials. */
  signUrl(credentials: BrokerCredentials): Promise<string>;
  clock: CloudClock;
  /** A "[live]" diagnostic line. */
  log(line: string): void;
}

const OPEN = 1;
const PING_EVERY_MS = 30_000;

export const LIVE_TEXTS = {
  socketError: 'WebSocket error — check the live-control grant and network',
  refused: (code: number) => `MQTT connection refused (code ${code})`,
  closedEarly: (code: number) => `Connection closed before CONNACK (code ${code}) — the IoT policy may not be attached`,
} as const;

function messageBytes(data: unknown): Uint8Array | null {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

export class LiveControlClient {
  private socket: LiveSocket | null = null;
  private ping: TimerHandle | null = null;

  constructor(
    private readonly deps: LiveClientDeps,
    private readonly listener: LiveStateListener,
  ) {}

  /** Opens the broker connection; settles when the broker accepts it, or fails with the first error text. */
  async connect(credentials: BrokerCredentials): Promise<void> {
    this.listener('connecting');
    let url: string;
    try {
      url = await this.deps.signUrl(credentials);
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      this.listener('error', text);
      throw new Error(text);
    }
    await new Promise<void>((resolve, reject) => {
      let settled = false;
      let pending = true;
      const fail = (text: string) => {
        if (pending) {
          pending = false;
          reject(new Error(text));
        }
        this.tearDown();
        this.listener('error', text);
      };
      const socket = this.deps.openSocket(url, 'mqtt');
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      socket.onopen = () => socket.send(connectPacket(`app-${credentials.identityId}`));
      socket.onmessage = (event) => {
        const bytes = messageBytes(event.data);
        const code = bytes ? connackReturnCode(bytes) : null;
        if (code === null || settled) return;
        if (code !== 0) {
          fail(LIVE_TEXTS.refused(code));
          return;
        }
        settled = true;
        this.ping = this.deps.clock.setInterval(() => {
          if (this.socket?.readyState === OPEN) this.trySend(PINGREQ);
        }, PING_EVERY_MS);
        this.listener('connected');
        pending = false;
        resolve();
      };
      socket.onerror = () => fail(LIVE_TEXTS.socketError);
      socket.onclose = (event) => {
        if (!settled) {
          fail(LIVE_TEXTS.closedEarly(event.code));
          return;
        }
        this.deps.log(
          `[live] socket closed (code=${event.code}) — if this followed a button press, the IoT policy rejected the publish`,
        );
        this.tearDown();
        this.listener('disconnected');
      };
    });
  }

  /** Sends one on/off message for an output; false when the socket is not open. */
  publish(thingName: string, wireId: string, on: boolean): boolean {
    const socket = this.socket;
    if (socket?.readyState !== OPEN) {
      this.deps.log(`[live] publish dropped — socket not open (state=${socket ? socket.readyState : 'none'})`);
      return false;
    }
    const topic = `devices/${thingName}/control`;
    const payload = JSON.stringify({ o: wireId, s: on ? 1 : 0 });
    if (!this.trySend(publishPacket(topic, payload))) {
      this.deps.log(`[live] publish dropped — the socket refused it (state=${socket.readyState})`);
      return false;
    }
    this.deps.log(`[live] → ${topic} ${payload}`);
    return true;
  }

  connected(): boolean {
    return this.socket?.readyState === OPEN;
  }

  /** Says goodbye to the broker when it can, then ends the connection. */
  close(): void {
    if (this.socket?.readyState === OPEN) this.trySend(DISCONNECT);
    this.tearDown();
    this.listener('disconnected');
  }

  private trySend(bytes: Uint8Array): boolean {
    try {
      this.socket?.send(bytes);
      return true;
    } catch {
      return false;
    }
  }

  private tearDown(): void {
    if (this.ping !== null) this.deps.clock.clearInterval(this.ping);
    this.ping = null;
    const socket = this.socket;
    this.socket = null;
    if (!socket) return;
    socket.onclose = null;
    socket.onerror = null;
    socket.onmessage = null;
    try {
      socket.close();
    } catch {
      // Closing a socket that is going anyway.
    }
  }
}
