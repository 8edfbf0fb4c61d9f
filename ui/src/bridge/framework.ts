// The host's own operations that the interface uses: the application's
// version, event subscription, opening a URL in the system browser, ordered
// channels, closable resources and the page's answer before the window
// closes. They are not guarded by the plain-browser text: without a host they
// fail with the page's own error, and always as a rejection, so that a caller
// outside the window (a page opened without its token, a plain static server)
// logs its warning and the shell still renders. The answer before closing is
// the exception: without a window nothing asks, and it is dropped.

import type { BackendEventName, BackendEvents } from './events';
import type { BackendEvent, CloseCheck, EventHandler, Transport, Unlisten } from './transport';

/** Subscribes a handler to events of one name; answers its removal. */
export type Listen = (event: string, handler: EventHandler) => Promise<Unlisten>;

export type BackendEventHandler<E extends BackendEventName> = (event: BackendEvent<BackendEvents[E]>) => void;

/** The host's own operations, carried by `transport`. */
export function hostOperations(transport: Transport | null) {
  /** The transport for the host's own operations, which are not guarded. */
  const hostTransport = (): Transport => {
    if (!transport) throw new TypeError('The page has no host bridge.');
    return transport;
  };
  const listen: Listen = async (event, handler) => hostTransport().listen(event, handler);

  return {
    hostTransport,

    /** The application's version, as the host reports it. */
    async getAppVersion(): Promise<string> {
      return String(await hostTransport().invoke('plugin:app|version', {}));
    },

    /**
     * Subscribes `handler` to back-end events of that name, from any source;
     * answers the unsubscribe operation, which also tells the host.
     */
    listenEvent<E extends BackendEventName>(event: E, handler: BackendEventHandler<E>): Promise<Unlisten> {
      return listen(event, handler as EventHandler);
    },

    /** Opens a URL in the system's browser; the host allows web, mail and telephone links only. */
    async openUrl(url: string, program?: string): Promise<void> {
      const args: Record<string, unknown> = { url };
      if (program !== undefined) args.with = program;
      await hostTransport().invoke('plugin:opener|open_url', args);
    },

    /** A channel already listening for its messages. */
    openChannel<T>(onmessage: (message: T) => void): Promise<Channel<T>> {
      return Channel.open(onmessage, listen);
    },

    /**
     * Registers the page's answer to whether the window may close, or takes it
     * back with null; without a window (the test host, a plain browser) nothing asks.
     */
    setCloseCheck(check: CloseCheck | null): void {
      transport?.setCloseCheck?.(check);
    },

    /** The handle of an object the host keeps under `rid`. */
    resource(rid: number): Resource {
      return new Resource(rid, hostTransport);
    },
  };
}

export type HostOperations = ReturnType<typeof hostOperations>;

/** A handle to an object the host keeps, such as a downloaded update. */
export class Resource {
  constructor(
    readonly rid: number,
    private readonly host: () => Transport,
  ) {}

  async close(): Promise<void> {
    await this.host().invoke('plugin:resources|close', { rid: this.rid });
  }
}

/** One message of an ordered channel as the host sends it. */
export type ChannelMessage<T> = { index: number; message: T } | { index: number; end: true };

let nextChannelId = 1;

/**
 * A receiver that the page creates and passes to a host operation as an
 * argument. The host may deliver its messages in any order; the channel hands
 * them to its handler in order of their index, holding early ones until their
 * predecessors arrived, and closes itself after the message whose index the
 * end marker names. Its messages travel as the back-end event "channel:<id>".
 */
export class Channel<T = unknown> {
  readonly id = nextChannelId++;
  onmessage: (message: T) => void;
  private next = 0;
  private held = new Map<number, T>();
  private lastIndex: number | null = null;
  private closedFlag = false;
  private unlisten: Unlisten | null = null;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
  }

  /** A channel already listening, through `listen`, for its messages. */
  static async open<T>(onmessage: (message: T) => void, listen: Listen): Promise<Channel<T>> {
    const channel = new Channel<T>(onmessage);
    channel.unlisten = await listen(channel.eventName, (e) => channel.receive(e.payload as ChannelMessage<T>));
    return channel;
  }

  get eventName(): string {
    return `channel:${this.id}`;
  }

  get closed(): boolean {
    return this.closedFlag;
  }

  /** Takes one message from the host, in whatever order it came. */
  receive(raw: ChannelMessage<T>): void {
    if (this.closedFlag || !Number.isInteger(raw.index)) return;
    if ('end' in raw) {
      this.lastIndex = raw.index;
    } else if (raw.index >= this.next) {
      this.held.set(raw.index, raw.message);
    }
    while (this.held.has(this.next)) {
      const message = this.held.get(this.next) as T;
      this.held.delete(this.next);
      this.next += 1;
      this.onmessage(message);
    }
    if (this.lastIndex !== null && this.next > this.lastIndex) this.close();
  }

  close(): void {
    if (this.closedFlag) return;
    this.closedFlag = true;
    this.held.clear();
    const unlisten = this.unlisten;
    this.unlisten = null;
    if (unlisten) void unlisten().catch(() => {});
  }

  /** How the channel is passed as an argument of a host operation. */
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
