// qorvi-sim-cloud as a child process: the stand-in cloud on 127.0.0.1 with
// scripted routes, and every request it received.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface CloudRoute {
  method: string;
  target: string;
  status?: number;
  headers?: Array<[string, string]>;
  body?: string;
}

export interface CloudRequest {
  method: string;
  target: string;
  body: string;
}

export class SimCloud {
  private output = '';
  private exited: Promise<number | null>;
  origin = '';

  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    private readonly dir: string,
  ) {
    child.stdout.setEncoding('utf8').on('data', (text: string) => (this.output += text));
    child.stderr.setEncoding('utf8').on('data', (text: string) => (this.output += text));
    this.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  }

  static async start(routes: CloudRoute[]): Promise<SimCloud> {
    const program = process.env.QORVI_SIM_CLOUD;
    if (!program) throw new Error('QORVI_SIM_CLOUD names no qorvi-sim-cloud program (CTest sets it)');
    const dir = await mkdtemp(join(tmpdir(), 'qorvi-sim-cloud-'));
    const script = join(dir, 'routes.json');
    await writeFile(script, JSON.stringify({ routes }));
    const sim = new SimCloud(spawn(program, ['--routes', script]), dir);
    const until = Date.now() + 10_000;
    for (;;) {
      const first = sim.output.split('\n')[0] ?? '';
      if (sim.output.includes('\n') && /^http:\/\/127\.0\.0\.1:\d+$/.test(first)) {
        sim.origin = first;
        return sim;
      }
      if (Date.now() > until || sim.child.exitCode !== null) throw new Error(`qorvi-sim-cloud did not start:\n${sim.output}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  /** Every request received so far, in order. */
  requests(): CloudRequest[] {
    return this.output
      .split('\n')
      .slice(1, -1)
      .flatMap((l) => {
        try {
          return [JSON.parse(l) as CloudRequest];
        } catch {
          return [];
        }
      });
  }

  async stop(): Promise<void> {
    this.child.kill('SIGTERM');
    await this.exited;
    await rm(this.dir, { recursive: true, force: true });
  }
}
