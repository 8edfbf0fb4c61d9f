// The test host as a hostile or a busy client meets it, over plain sockets
// (no browser): bodies it refuses unread, nesting it refuses, many event
// streams at once, and calls that share one connection.

import { readFileSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { connect, type Socket } from 'node:net';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { TestHost } from './harness';

let host: TestHost;
let port: number;
let token: string;

beforeAll(async () => {
  const started = await TestHost.start();
  host = started.host;
  port = Number(started.url.port);
  token = started.url.searchParams.get('token') ?? '';
});

afterAll(async () => {
  expect(await host?.stop(), host?.stderr).toBe(0);
});

/** The host's resident size in KiB. */
function residentKiB(): number {
  const status = readFileSync(`/proc/${host.pid}/status`, 'utf8');
  const match = /^VmRSS:\s+(\d+) kB$/m.exec(status);
  if (!match) throw new Error(`no VmRSS in\n${status}`);
  return Number(match[1]);
}

type Exchange = { status: number; text: string; sent: number };

/**
 * Sends a request head that announces `length` bytes of body, then body bytes
 * until the host answers and ends the connection (or the body is all sent).
 */
function announceBody(head: string, length: number): Promise<Exchange> {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    const chunk = Buffer.alloc(1 << 20, 0x7b); // '{', never a whole value
    let received = '';
    let sent = 0;
    let ended = false;
    const finish = () => {
      if (ended) return;
      ended = true;
      socket.destroy();
      const status = /^HTTP\/1\.1 (\d{3})/.exec(received);
      resolve({ status: status ? Number(status[1]) : 0, text: received, sent });
    };
    const pump = () => {
      while (!ended && sent < length) {
        const piece = chunk.subarray(0, Math.min(chunk.length, length - sent));
        sent += piece.length;
        if (!socket.write(piece)) return void socket.once('drain', pump);
      }
    };
    socket.on('connect', () => {
      socket.write(`${head}\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`);
      pump();
    });
    socket.on('data', (d: Buffer) => (received += d.toString('latin1')));
    // The host drops the connection with the body unread: a reset may follow its answer.
    socket.on('error', finish);
    socket.on('close', finish);
  });
}

/** One call over `agent`; answers the status, the envelope and the socket used. */
function call(
  cmd: string,
  args: unknown,
  agent?: Agent,
  body = JSON.stringify({ cmd, args }),
): Promise<{ status: number; envelope: { ok?: unknown; err?: string }; socket: Socket }> {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port,
        path: '/ipc',
        method: 'POST',
        agent,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8').on('data', (d: string) => (text += d));
        res.on('end', () =>
          resolve({ status: res.statusCode ?? 0, envelope: JSON.parse(text), socket: req.socket as Socket }),
        );
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

describe('bodies', () => {
  it('refuses 256 MiB without a token before reading it, its memory barely moving', async () => {
    const before = residentKiB();
    const refused = await announceBody('POST /ipc HTTP/1.1', 256 << 20);
    const after = residentKiB();
    expect(refused.status, refused.text).toBe(401);
    expect(refused.text).toContain('The test host takes no call or event stream without its token.');
    expect(refused.sent).toBeLessThan(256 << 20);
    expect(after - before).toBeLessThan(16 * 1024);
    expect((await call('get_ble_protocol_info', {})).status).toBe(200);
  });

  it('refuses a body over 16 MiB with the token, unread', async () => {
    const refused = await announceBody(`POST /ipc HTTP/1.1\r\nAuthorization: Bearer ${token}`, (16 << 20) + 1);
    expect(refused.status, refused.text).toBe(413);
    expect(refused.text).toContain('The test host takes no body over 16777216 bytes.');
    expect(refused.sent).toBeLessThan(16 << 20);
  });

  it('answers a call nested 100,000 levels deep as an invalid call and keeps answering', async () => {
    const deep = `{"cmd":"get_ble_protocol_info","args":{"x":${'['.repeat(100_000)}${']'.repeat(100_000)}}}`;
    const refused = await call('', null, undefined, deep);
    expect(refused.status).toBe(400);
    expect(refused.envelope.err).toBe('invalid call: expected {"cmd": name, "args": {...}}');
    expect((await call('get_ble_protocol_info', {})).envelope.ok).toBeDefined();
  });
});

describe('connections', () => {
  it('keeps one connection for many sequential calls', async () => {
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    const sockets = new Set<Socket>();
    for (let i = 0; i < 20; i++) {
      const answered = await call('get_ble_protocol_info', {}, agent);
      expect(answered.status).toBe(200);
      sockets.add(answered.socket);
    }
    agent.destroy();
    expect(sockets.size).toBe(1);
  });

  it('answers calls while 40 event streams are open, refusing those past its bound', async () => {
    const streams: Socket[] = [];
    const heads = await Promise.all(
      Array.from(
        { length: 40 },
        () =>
          new Promise<string>((resolve, reject) => {
            const socket = connect(port, '127.0.0.1', () =>
              socket.write(`GET /events?token=${token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`),
            );
            streams.push(socket);
            let text = '';
            socket.on('data', (d: Buffer) => {
              text += d.toString('latin1');
              if (text.includes('\r\n\r\n')) resolve(text);
            });
            socket.on('error', reject);
          }),
      ),
    );
    try {
      const status = (head: string) => /^HTTP\/1\.1 (\d{3})/.exec(head)?.[1];
      expect(heads.filter((h) => status(h) === '200')).toHaveLength(16);
      const refused = heads.filter((h) => status(h) === '503');
      expect(refused).toHaveLength(24);
      const answered = await call('get_ble_protocol_info', {});
      expect(answered.status).toBe(200);
      expect(answered.envelope.ok).toBeDefined();
    } finally {
      for (const s of streams) s.destroy();
    }
  });
});
