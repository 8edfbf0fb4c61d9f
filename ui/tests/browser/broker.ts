// The IoT broker for the live-control cases: Debian's mosquitto with a plain
// MQTT listener (its WebSocket listener needs one beside it) and a WebSocket
// listener, behind socat as the TLS front on 127.0.0.1 with a certificate
// made here for the broker's host name; mosquitto_sub records every control
// message. The page reaches the front once Chromium maps the broker's host
// name to it (`chromiumArgs`). A broker made `refusing` takes no anonymous
// client, so it answers CONNECT with return code 5.

import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { freePort } from './harness';

const run = promisify(execFile);

class Child {
  output = '';
  private exited: Promise<void>;
  constructor(readonly process: ChildProcess) {
    process.stdout?.setEncoding('utf8').on('data', (t: string) => (this.output += t));
    process.stderr?.setEncoding('utf8').on('data', (t: string) => (this.output += t));
    this.exited = new Promise((resolve) => process.on('exit', () => resolve()));
  }
  async stop(): Promise<void> {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill('SIGTERM');
    await this.exited;
  }
  /** Waits (at most a generous bound) for output that matches. */
  async waitFor(pattern: RegExp, what: string, limitMs = 10_000): Promise<void> {
    const until = Date.now() + limitMs;
    while (!pattern.test(this.output)) {
      if (Date.now() > until || this.process.exitCode !== null)
        throw new Error(`${what} did not start:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

async function startMosquitto(dir: string, name: string, refusing: boolean) {
  const mqtt = await freePort();
  const ws = await freePort();
  const conf = join(dir, `${name}.conf`);
  await writeFile(
    conf,
    [
      'per_listener_settings false',
      `allow_anonymous ${refusing ? 'false' : 'true'}`,
      'persistence false',
      'log_dest stderr',
      'log_type error',
      'log_type warning',
      'log_type notice',
      'log_type information',
      `listener ${mqtt} 127.0.0.1`,
      `listener ${ws}`,
      'protocol websockets',
      '',
    ].join('\n'),
  );
  const child = new Child(spawn('/usr/sbin/mosquitto', ['-c', conf]));
  await child.waitFor(/mosquitto version [\d.]+ running/, 'mosquitto');
  return { child, mqtt, ws };
}

export class Broker {
  private front: Child | null = null;
  private subscriber: Child | null = null;

  private constructor(
    private readonly dir: string,
    readonly host: string,
    readonly tlsPort: number,
    private readonly brokers: {
      open: Awaited<ReturnType<typeof startMosquitto>>;
      refusing: Awaited<ReturnType<typeof startMosquitto>>;
    },
  ) {}

  /** Both brokers and the TLS front (to the accepting one) for the broker host name `host`. */
  static async start(host: string): Promise<Broker> {
    const dir = await mkdtemp(join(tmpdir(), 'qorvi-broker-'));
    await run('openssl', [
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-days',
      '1',
      '-subj',
      `/CN=${host}`,
      '-addext',
      `subjectAltName=DNS:${host}`,
      '-keyout',
      join(dir, 'key.pem'),
      '-out',
      join(dir, 'cert.pem'),
    ]);
    const open = await startMosquitto(dir, 'open', false);
    const refusing = await startMosquitto(dir, 'refusing', true);
    const broker = new Broker(dir, host, await freePort(), { open, refusing });
    broker.subscriber = new Child(
      spawn('/usr/bin/mosquitto_sub', ['-h', '127.0.0.1', '-p', String(open.mqtt), '-v', '-t', 'devices/+/control']),
    );
    // The subscriber is in once the broker has logged its subscription.
    await open.child.waitFor(/SUBSCRIBE|Subscribe|New client connected/, 'mosquitto_sub');
    await broker.frontTo('open');
    return broker;
  }

  /** Chromium's flags that send the broker's host name to the front and accept its certificate. */
  get chromiumArgs(): string[] {
    return [`--host-resolver-rules=MAP ${this.host} 127.0.0.1:${this.tlsPort}`, '--ignore-certificate-errors'];
  }

  /** Points the TLS front at the accepting or the refusing broker. */
  async frontTo(which: 'open' | 'refusing'): Promise<void> {
    await this.front?.stop();
    const target = this.brokers[which].ws;
    this.front = new Child(
      spawn('/usr/bin/socat', [
        '-d',
        '-d',
        `OPENSSL-LISTEN:${this.tlsPort},bind=127.0.0.1,reuseaddr,fork,verify=0,cert=${join(this.dir, 'cert.pem')},key=${join(this.dir, 'key.pem')}`,
        `TCP:127.0.0.1:${target}`,
      ]),
    );
    await this.front.waitFor(/listening on/, 'socat');
  }

  /** Every control message the subscriber has seen: "<topic> <payload>". */
  get messages(): string[] {
    return (this.subscriber?.output ?? '').split('\n').filter((l) => l.startsWith('devices/'));
  }

  async stop(): Promise<void> {
    await this.front?.stop();
    await this.subscriber?.stop();
    await this.brokers.open.child.stop();
    await this.brokers.refusing.child.stop();
    await rm(this.dir, { recursive: true, force: true });
  }
}
