import { describe, expect, it } from 'vitest';

import { Channel } from '../../src/bridge/framework';
import { testHostTransport, type BackendEvent } from '../../src/bridge/transport';

/** A test host of the test's own: answers by path and records what it got. */
function fakeHost(answer: (body: { cmd: string; args: Record<string, unknown> }) => [number, unknown]) {
  const requests: Array<{ url: string; auth: string | null; body: { cmd: string; args: Record<string, unknown> } }> =
    [];
  const fetchFn = (async (url: string, init: RequestInit) => {
    const body = JSON.parse(String(init.body));
    requests.push({ url, auth: new Headers(init.headers).get('Authorization'), body });
    const [status, reply] = answer(body);
    return new Response(typeof reply === 'string' ? reply : JSON.stringify(reply), { status });
  }) as typeof fetch;

  const streams: FakeStream[] = [];
  class FakeStream {
    onmessage: ((m: { data: unknown }) => void) | null = null;
    onopen: (() => void) | null = null;
    onerror: (() => void) | null = null;
    readyState = 0;
    constructor(readonly url: string) {
      streams.push(this);
      queueMicrotask(() => {
        this.readyState = 1;
        this.onopen?.();
      });
    }
    send(data: unknown) {
      this.onmessage?.({ data: JSON.stringify(data) });
    }
  }
  return { requests, streams, transport: testHostTransport('tok en', fetchFn, FakeStream) };
}

describe('the test host channel', () => {
  it('posts each call with the token and unwraps the answer', async () => {
    const host = fakeHost(({ cmd }) => (cmd === 'debug_log' ? [200, { ok: null }] : [200, { ok: { n: 1 } }]));
    await expect(host.transport.invoke('get_ble_protocol_info', {})).resolves.toEqual({ n: 1 });
    await expect(host.transport.invoke('debug_log', { message: 'm' })).resolves.toBeNull();
    expect(host.requests).toEqual([
      { url: '/ipc', auth: 'Bearer tok en', body: { cmd: 'get_ble_protocol_info', args: {} } },
      { url: '/ipc', auth: 'Bearer tok en', body: { cmd: 'debug_log', args: { message: 'm' } } },
    ]);
  });

  it.each<[string, number, unknown, string]>([
    ['a command error as its plain text', 200, { err: 'Command nope not found' }, 'Command nope not found'],
    ['a refusal as its text', 403, { err: 'wrong token' }, 'wrong token'],
    ['an answer that is no reply', 502, 'Bad Gateway', 'the test host answered HTTP 502'],
  ])('rejects with %s', async (_, status, reply, text) => {
    const host = fakeHost(() => [status, reply]);
    await expect(host.transport.invoke('nope', {})).rejects.toBe(text);
  });

  it('registers listeners with the host and hands them their events', async () => {
    const host = fakeHost(() => [200, { ok: null }]);
    const heard: BackendEvent[] = [];
    const unlisten = await host.transport.listen('lan-status', (e) => heard.push(e));
    await host.transport.listen('ota-progress', () => heard.push({ event: 'wrong', id: 0, payload: null }));

    expect(host.streams.map((s) => s.url)).toEqual(['/events?token=tok%20en']);
    const stream = host.streams[0]!;
    stream.send({ event: 'lan-status', payload: { deviceId: 'AA', payload: '{}' } });
    stream.onmessage?.({ data: 'not json' });
    expect(heard).toEqual([{ event: 'lan-status', id: 1, payload: { deviceId: 'AA', payload: '{}' } }]);

    await unlisten();
    stream.send({ event: 'lan-status', payload: 2 });
    expect(heard).toHaveLength(1);
    expect(host.requests.map((r) => [r.body.cmd, r.body.args])).toEqual([
      ['plugin:event|listen', { event: 'lan-status', handler: 1 }],
      ['plugin:event|listen', { event: 'ota-progress', handler: 2 }],
      ['plugin:event|unlisten', { event: 'lan-status', eventId: 1 }],
    ]);
  });
});

describe('ordered channel', () => {
  it('delivers by index, holds early messages and closes after the last', () => {
    const seen: string[] = [];
    const channel = new Channel<string>((m) => seen.push(m));
    channel.receive({ index: 2, message: 'c' });
    channel.receive({ index: 3, end: true });
    channel.receive({ index: 0, message: 'a' });
    expect(seen).toEqual(['a']);
    channel.receive({ index: 0, message: 'a again' });
    channel.receive({ index: 1, message: 'b' });
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(channel.closed).toBe(false);
    channel.receive({ index: 3, message: 'd' });
    expect(seen).toEqual(['a', 'b', 'c', 'd']);
    expect(channel.closed).toBe(true);
    channel.receive({ index: 4, message: 'late' });
    expect(seen).toHaveLength(4);
  });

  it('closes at once when the end marker names a message already delivered', () => {
    const channel = new Channel<number>();
    channel.receive({ index: 0, message: 1 });
    channel.receive({ index: 0, end: true });
    expect(channel.closed).toBe(true);
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
  });
});
