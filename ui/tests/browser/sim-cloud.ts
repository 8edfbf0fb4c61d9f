// qorvi-sim-cloud as a child process over TLS: scripted routes, its test CA
// for the host's --ca-file, and every request it saw.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

export interface SimReply {
  status?: number;
  reason?: string;
  headers?: Array<[string, string]>;
  /** "{{origin}}" in it becomes the server's own origin. */
  body?: string;
  bodyBase64?: string;
  chunked?: number;
  /** The body over and over until this many bytes have gone, or for as long as the client reads. */
  streamed?: number | 'endless';
  fault?: 'noAnswer' | 'shortBody' | 'hang' | 'stall';
}

export interface SimRoute extends SimReply {
  method: string;
  target: string;
  /** Replies taken one per request in order, the last one repeating, in place of the route's own. */
  replies?: SimReply[];
}

export interface SeenCloudRequest {
  method: string;
  target: string;
}

export class SimCloud {
  private output = '';
  private exited: Promise<number | null>;
  origin = '';

  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    readonly dir: string,
  ) {
    child.stdout.setEncoding('utf8').on('data', (text: string) => (this.output += text));
    child.stderr.setEncoding('utf8').on('data', (text: string) => (this.output += text));
    this.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  }

  static async start(routes: SimRoute[]): Promise<SimCloud> {
    const program = process.env.QORVI_SIM_CLOUD;
    if (!program) throw new Error('QORVI_SIM_CLOUD names no qorvi-sim-cloud program (CTest sets it)');
    const dir = await mkdtemp(join(tmpdir(), 'qorvi-sim-cloud-'));
    await writeFile(join(dir, 'routes.json'), JSON.stringify({ routes }));
    const sim = new SimCloud(
      spawn(program, [
        '--routes',
        join(dir, 'routes.json'),
        '--log',
        join(dir, 'requests.jsonl'),
        '--tls',
        '--ca-out',
        join(dir, 'ca.pem'),
      ]),
      dir,
    );
    const until = Date.now() + 10_000;
    for (;;) {
      const first = sim.output.split('\n')[0];
      if (first && sim.output.includes('\n')) {
        sim.origin = first;
        return sim;
      }
      if (Date.now() > until || sim.child.exitCode !== null)
        throw new Error(`qorvi-sim-cloud did not start:\n${sim.output}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  /** The CA file the host trusts the server through. */
  get caFile(): string {
    return join(this.dir, 'ca.pem');
  }

  async requests(): Promise<SeenCloudRequest[]> {
    const text = await readFile(join(this.dir, 'requests.jsonl'), 'utf8').catch(() => '');
    return text
      .split('\n')
      .filter((l) => l !== '')
      .map((l) => JSON.parse(l) as SeenCloudRequest);
  }

  async stop(): Promise<number | null> {
    this.child.kill('SIGTERM');
    const code = await this.exited;
    await rm(this.dir, { recursive: true, force: true });
    return code;
  }
}

const run = promisify(execFile);

/** The updater's test key (its public key text) and signatures, made by qorvi-update-sign. */
export async function updateKey(dir: string): Promise<{ pubkey: string; sign: (file: string) => Promise<string> }> {
  const program = process.env.QORVI_UPDATE_SIGN;
  if (!program) throw new Error('QORVI_UPDATE_SIGN names no qorvi-update-sign program (CTest sets it)');
  const { stdout } = await run(program, ['keygen', dir]);
  return {
    pubkey: stdout.trim(),
    sign: async (file) => (await run(program, ['sign', join(dir, 'update.key'), file])).stdout.trim(),
  };
}

/** The feed's {{arch}} for this machine. */
export const FEED_ARCH = process.arch === 'arm64' ? 'aarch64' : 'x86_64';
