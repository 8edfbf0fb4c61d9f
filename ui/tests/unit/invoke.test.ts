import { afterEach, describe, expect, it, vi } from 'vitest';

import { createBridge } from '../../src/bridge/bridge';
import * as pageBridge from '../../src/bridge/index';
import { errorText, PLAIN_BROWSER_ERROR, UNKNOWN_BACKEND_ERROR, withCommandTimeout } from '../../src/bridge/invoke';
import { pickTransport, type EventHandler, type Transport, type TransportScope } from '../../src/bridge/transport';
import { bridgeWith, recordingHost } from './fake-host';

describe('transport chosen at start', () => {
  const desktop = { invoke: async () => null, listen: async () => async () => {} };
  class NoStream {
    onmessage = null;
    onopen = null;
    onerror = null;
    readyState = 0;
  }
  const web = (href: string): TransportScope => {
    const url = new URL(href);
    return { location: { protocol: url.protocol, search: url.search }, fetch, EventSource: NoStream };
  };

  it.each([
    ['the desktop bridge', { __QORVI__: desktop, ...web('http://127.0.0.1:1/?token=t') }, 'desktop'],
    ['the test host, by the token in the address', web('http://127.0.0.1:5173/?token=abc123'), 'testhost'],
    ['nothing without a token', web('http://127.0.0.1:5173/'), null],
    ['nothing with an empty token', web('http://127.0.0.1:5173/?token='), null],
    ['nothing on a file page', web('file:///tmp/index.html?token=abc'), null],
    ['nothing without a page', undefined, null],
  ])('%s', (_, scope, kind) => {
    expect(pickTransport(scope as TransportScope | undefined)?.kind ?? null).toBe(kind);
  });
});

describe('the plain-browser guard', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('rejects every command before anything is sent', async () => {
    const fetchSpy = vi.fn();
    vi.stubGlobal('fetch', fetchSpy);
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const bridge = bridgeWith(null);
    expect(bridge.activeTransport()).toBeNull();

    for (const call of [
      () => bridge.invokeCommand('get_ble_protocol_info'),
      () => bridge.getBleProtocolInfo(),
      () => bridge.connectBleDevice('AA:BB'),
      () => bridge.sendDeviceText('AA:BB', 'GET_SYSTEM'),
    ]) {
      const failure = await call().then(
        () => 'resolved',
        (e: unknown) => e,
      );
      expect(failure).toBeInstanceOf(Error);
      expect(errorText(failure)).toBe(PLAIN_BROWSER_ERROR);
    }
    await expect(bridge.logToBackend('a line')).resolves.toBeUndefined();
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it('leaves the host operations unguarded', async () => {
    const bridge = bridgeWith(null);
    const failure = await bridge.getAppVersion().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect(errorText(failure)).not.toBe(PLAIN_BROWSER_ERROR);
  });

  it('fails the host operations as rejections, never as a throw at the call', async () => {
    const bridge = bridgeWith(null);
    const calls: [string, () => Promise<unknown>][] = [
      ['getAppVersion', () => bridge.getAppVersion()],
      ['listenEvent', () => bridge.listenEvent('lan-status', () => {})],
      ['openChannel', () => bridge.openChannel(() => {})],
      ['openUrl', () => bridge.openUrl('https://example.invalid/')],
      ['resource close', () => bridge.resource(1).close()],
    ];
    for (const [name, call] of calls) {
      let pending: Promise<unknown> | undefined;
      expect(() => (pending = call()), name).not.toThrow();
      const failure = await pending?.catch((e: unknown) => e);
      expect(errorText(failure), name).toBe('The page has no host bridge.');
    }
  });

  it('passes calls to the host and its error text through unchanged', async () => {
    const host = recordingHost((cmd) => {
      if (cmd === 'connect_ble_device') throw 'Connect failed for AA: timed out';
      return { answered: cmd };
    });
    const bridge = bridgeWith(host);
    await expect(bridge.invokeCommand('get_ble_scan_snapshot')).resolves.toEqual({ answered: 'get_ble_scan_snapshot' });
    const failure = await bridge.connectBleDevice('AA').catch((e: unknown) => e);
    expect(failure).toBe('Connect failed for AA: timed out');
    expect(host.calls).toEqual([
      ['get_ble_scan_snapshot', {}],
      ['connect_ble_device', { deviceId: 'AA' }],
    ]);
  });
});

describe("the page's bridge", () => {
  it('is made at start over the host found then: none in a plain scope', async () => {
    expect(pageBridge.activeTransport()).toBeNull();
    await expect(pageBridge.getBleProtocolInfo()).rejects.toThrow(PLAIN_BROWSER_ERROR);
  });

  it('exports each of its members by name', () => {
    const missing = Object.entries(pageBridge.bridge)
      .filter(([name, member]) => (pageBridge as Record<string, unknown>)[name] !== member)
      .map(([name]) => name);
    expect(missing).toEqual([]);
  });
});

describe('event subscription', () => {
  it('passes the typed name to the host and the payload to the handler', async () => {
    const listened: string[] = [];
    const transport: Transport = {
      kind: 'desktop',
      invoke: async () => null,
      listen: async (event: string, handler: EventHandler) => {
        listened.push(event);
        handler({ event, id: 1, payload: { deviceId: 'AA', payload: '{"v":1}' } });
        return async () => {};
      },
    };
    const bridge = createBridge(transport);
    const heard: string[] = [];
    await bridge.listenEvent('lan-status', (e) => heard.push(`${e.payload.deviceId} ${e.payload.payload}`));
    // @ts-expect-error: the back end emits no event of this name
    await bridge.listenEvent('lan_status', () => {});
    expect(listened).toEqual(['lan-status', 'lan_status']);
    expect(heard).toEqual(['AA {"v":1}']);
  });

  it('opens channels and resources through the same host', async () => {
    const host = recordingHost();
    const bridge = bridgeWith(host);
    const channel = await bridge.openChannel<number>(() => {});
    await bridge.resource(7).close();
    expect(host.listened).toEqual([channel.eventName]);
    expect(host.calls).toEqual([['plugin:resources|close', { rid: 7 }]]);
  });
});

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['a text as it is', 'Peripheral not found: AA', 'Peripheral not found: AA'],
    ['an empty text as it is', '', ''],
    ['an error by its message', new Error('boom'), 'boom'],
    ['a framework error value by its message', { message: 'not allowed' }, 'not allowed'],
    ['a number by its text form', 42, '42'],
    ['an object with a text form', { toString: () => 'custom failure' }, 'custom failure'],
    ['a plain object', { code: 3 }, UNKNOWN_BACKEND_ERROR],
    ['a non-text message and no text form', { message: 7 }, UNKNOWN_BACKEND_ERROR],
    ['an object without prototype', Object.create(null), UNKNOWN_BACKEND_ERROR],
    ['null', null, UNKNOWN_BACKEND_ERROR],
    ['undefined', undefined, UNKNOWN_BACKEND_ERROR],
  ])('%s', (_, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe('withCommandTimeout', () => {
  afterEach(() => vi.useRealTimers());

  it('fails with BleTimeoutError when the limit passes first', async () => {
    vi.useFakeTimers();
    const cases: Array<[number | undefined, string]> = [
      [undefined, 'BLE command "GET_SYSTEM" timed out after 15s'],
      [2500, 'BLE command "GET_SYSTEM" timed out after 2.5s'],
    ];
    for (const [limit, message] of cases) {
      const raced = withCommandTimeout(new Promise<never>(() => {}), 'GET_SYSTEM', limit);
      let settled = false;
      const seen = raced.catch((e: unknown) => e).finally(() => (settled = true));
      await vi.advanceTimersByTimeAsync((limit ?? 15_000) - 1);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      const error = (await seen) as Error;
      expect(error.name).toBe('BleTimeoutError');
      expect(error.message).toBe(message);
    }
  });

  it('settles as the call settles within the limit', async () => {
    vi.useFakeTimers();
    await expect(withCommandTimeout(Promise.resolve(7), 'X', 10)).resolves.toBe(7);
    await expect(withCommandTimeout(Promise.reject('device said no'), 'X', 10)).rejects.toBe('device said no');
    // No timer is left behind to fire later.
    expect(vi.getTimerCount()).toBe(0);
  });
});
