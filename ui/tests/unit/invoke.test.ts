import { afterEach, describe, expect, it, vi } from 'vitest';

import { errorText, PLAIN_BROWSER_ERROR, UNKNOWN_BACKEND_ERROR, withCommandTimeout } from '../../src/bridge/invoke';
import { pickTransport, type TransportScope } from '../../src/bridge/transport';
import { loadBridge, recordingHost } from './fake-host';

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
    const bridge = await loadBridge(null);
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
    const bridge = await loadBridge(null);
    const failure = await bridge.getAppVersion().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect(errorText(failure)).not.toBe(PLAIN_BROWSER_ERROR);
  });

  it('passes calls to the host and its error text through unchanged', async () => {
    const host = recordingHost((cmd) => {
      if (cmd === 'connect_ble_device') throw 'Connect failed for AA: timed out';
      return { answered: cmd };
    });
    const bridge = await loadBridge(host);
    await expect(bridge.invokeCommand('get_ble_scan_snapshot')).resolves.toEqual({ answered: 'get_ble_scan_snapshot' });
    const failure = await bridge.connectBleDevice('AA').catch((e: unknown) => e);
    expect(failure).toBe('Connect failed for AA: timed out');
    expect(host.calls).toEqual([
      ['get_ble_scan_snapshot', {}],
      ['connect_ble_device', { deviceId: 'AA' }],
    ]);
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
