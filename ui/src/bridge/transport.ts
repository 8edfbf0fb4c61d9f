// The road from the page to the back end. The page runs in one of two hosts:
// the desktop window, which puts its script bridge on `window.__QORVI__`
// before the page's scripts run, or the test host, which serves the page over
// loopback HTTP and takes calls and events on the same origin, guarded by a
// per-run token that it hands out in the page's own address. Anywhere else
// (a plain browser on a bare page server) there is no road at all.

/** One back-end event as a listener receives it. */
export interface BackendEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;
export type Unlisten = () => Promise<void>;

export interface Transport {
  readonly kind: 'desktop' | 'testhost';
  /** Resolves with the answer; rejects with the back end's error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves once the host knows of the listener; answers its removal. */
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  /**
   * Gives the host the page's answer to whether the window may close (false
   * keeps it open), or takes it back with null. Only a window asks.
   */
  setCloseCheck?(check: CloseCheck | null): void;
}

/** Answers whether the window may close, asking the user first where that would lose work. */
export type CloseCheck = () => boolean;

/** What the desktop host injects. */
export interface DesktopBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<() => Promise<void>>;
  setCloseCheck?(check: CloseCheck | null): void;
}

interface EventSourceLike {
  onmessage: ((message: { data: unknown }) => void) | null;
  onopen: (() => void) | null;
  onerror: (() => void) | null;
  readonly readyState: number;
}

/** The parts of the page's global scope that choose and carry the transport. */
export interface TransportScope {
  __QORVI__?: DesktopBridge;
  location?: { protocol: string; search: string };
  fetch?: typeof fetch;
  EventSource?: new (url: string) => EventSourceLike;
}

/** Where the test host takes calls and streams events. */
export const TESTHOST_CALL_PATH = '/ipc';
export const TESTHOST_EVENTS_PATH = '/events';

/** The token the test host put into the page's address, or null. */
export function testHostToken(location: TransportScope['location']): string | null {
  if (!location || (location.protocol !== 'http:' && location.protocol !== 'https:')) return null;
  const token = new URLSearchParams(location.search).get('token');
  return token ? token : null;
}

/** Chooses the transport once, when the page starts. */
export function pickTransport(scope: TransportScope | undefined): Transport | null {
  if (!scope) return null;
  const desktop = scope.__QORVI__;
  if (desktop && typeof desktop.invoke === 'function' && typeof desktop.listen === 'function') {
    return desktopTransport(desktop);
  }
  const token = testHostToken(scope.location);
  if (token && scope.fetch && scope.EventSource) {
    return testHostTransport(token, scope.fetch.bind(scope), scope.EventSource);
  }
  return null;
}

function desktopTransport(bridge: DesktopBridge): Transport {
  return {
    kind: 'desktop',
    invoke: (cmd, args) => bridge.invoke(cmd, args ?? {}),
    listen: (event, handler) => bridge.listen(event, handler),
    setCloseCheck: (check) => bridge.setCloseCheck?.(check),
  };
}

/**
 * The test host's channel: one POST per call, answered {"ok": value} or
 * {"err": text}, and one server-sent event stream whose messages are
 * {"event": name, "payload": value}. Like the desktop host, the test host
 * sends only the events that some page listens to, so a listener is
 * registered with it through "plugin:event|listen".
 */
export function testHostTransport(
  token: string,
  fetchFn: typeof fetch,
  EventSourceCtor: new (url: string) => EventSourceLike,
): Transport {
  const listeners = new Map<number, { event: string; handler: EventHandler }>();
  let nextListener = 1;
  let opened: Promise<void> | null = null;

  async function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const response = await fetchFn(TESTHOST_CALL_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ cmd, args: args ?? {} }),
    });
    let reply: unknown = null;
    try {
      reply = await response.json();
    } catch {
      reply = null;
    }
    const record = reply !== null && typeof reply === 'object' ? (reply as Record<string, unknown>) : null;
    // A rejection is the plain error text, as the desktop host gives it.
    if (record && typeof record.err === 'string') throw record.err;
    if (!response.ok || !record) throw `the test host answered HTTP ${response.status}`;
    return record.ok ?? null;
  }

  function deliver(data: unknown): void {
    if (typeof data !== 'string') return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object') return;
    const { event, payload } = message as { event?: unknown; payload?: unknown };
    if (typeof event !== 'string') return;
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try {
        l.handler({ event, id, payload: payload ?? null });
      } catch (e) {
        console.error(`[bridge] listener of ${event} failed`, e);
      }
    }
  }

  // The stream is opened with the first listener and kept; a listener is
  // registered only once the host has accepted the stream, so no event sent
  // after listen() resolves can miss the page.
  function openStream(): Promise<void> {
    if (opened) return opened;
    opened = new Promise<void>((resolve, reject) => {
      const source = new EventSourceCtor(`${TESTHOST_EVENTS_PATH}?token=${encodeURIComponent(token)}`);
      source.onmessage = (m) => deliver(m.data);
      source.onopen = () => resolve();
      source.onerror = () => {
        // EventSource retries by itself; only a stream that never opened fails.
        if (source.readyState === 2) {
          opened = null;
          reject('the test host refused the event stream');
        }
      };
    });
    return opened;
  }

  async function listen(event: string, handler: EventHandler): Promise<Unlisten> {
    await openStream();
    const id = nextListener++;
    listeners.set(id, { event, handler });
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  return { kind: 'testhost', invoke, listen };
}
