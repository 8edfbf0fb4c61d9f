// qorvi-sim-lan as a child process: simulated LAN controllers on 127.0.0.1
// and their mDNS responder, with every request they saw.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface SimLanController {
  serial: string;
  key: string;
  closeFirst?: number;
  wifiRssi?: number;
  /** command → an acknowledgement, "close", or a list of them taken in turn. */
  acks?: Record<string, unknown>;
  /** The controller's files by "storage:path" (a bare name is on SPIFFS), for the file commands. */
  files?: Record<string, string>;
  /** The controller's motor: its status fields over those of an idle driver. */
  motor?: Record<string, unknown>;
  /** What get_build_info answers as its data. */
  buildInfo?: Record<string, unknown>;
  /** The output fault report that get_output_amperage answers and the status datagrams carry. */
  outputFaults?: Record<string, unknown>;
  /** Where and how often the report goes as status datagrams: the host's --lan-status-listen port. */
  status?: { port: number; everyMs?: number; ip?: string };
  /** How download_file misbehaves. */
  mediaFault?: 'busy' | 'unreachable' | 'stalled' | 'bad_hash' | 'silent';
}

/** A media file a controller's download stored. */
export interface StoredMedia {
  serial: string;
  stored: string;
  size: number;
  sha256: string;
}

export interface SeenRequest {
  serial: string;
  connection: number;
  command: string;
  args: unknown;
  closed: boolean;
  /** Milliseconds since the program started. */
  atMs: number;
}

/** A running motor stopped by its own watchdog. */
export interface WatchdogStop {
  serial: string;
  watchdog: string;
  atMs: number;
}

export class SimLan {
  private output = '';
  private exited: Promise<number | null>;
  /** The responder's ADDR:PORT, for the host's --mdns-target. */
  mdns = '';
  private ports = new Map<string, number>();

  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    private readonly dir: string,
  ) {
    child.stdout.setEncoding('utf8').on('data', (text: string) => (this.output += text));
    child.stderr.setEncoding('utf8').on('data', (text: string) => (this.output += text));
    this.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  }

  static async start(controllers: SimLanController[]): Promise<SimLan> {
    const program = process.env.QORVI_SIM_LAN;
    if (!program) throw new Error('QORVI_SIM_LAN names no qorvi-sim-lan program (CTest sets it)');
    const dir = await mkdtemp(join(tmpdir(), 'qorvi-sim-lan-'));
    const fleet = join(dir, 'fleet.json');
    await writeFile(fleet, JSON.stringify({ controllers }));
    const sim = new SimLan(spawn(program, ['--fleet', fleet]), dir);
    const until = Date.now() + 10_000;
    for (;;) {
      const first = sim.lines()[0];
      if (first && 'mdns' in first) {
        const ready = first as unknown as { mdns: string; controllers: { serial: string; tcpPort: number }[] };
        sim.mdns = ready.mdns;
        for (const c of ready.controllers) sim.ports.set(c.serial, c.tcpPort);
        return sim;
      }
      if (Date.now() > until || sim.child.exitCode !== null)
        throw new Error(`qorvi-sim-lan did not start:\n${sim.output}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  private lines(): Record<string, unknown>[] {
    return this.output
      .split('\n')
      .slice(0, -1)
      .flatMap((l) => {
        try {
          return [JSON.parse(l) as Record<string, unknown>];
        } catch {
          return [];
        }
      });
  }

  /** The lane port of a controller. */
  port(serial: string): number {
    const port = this.ports.get(serial);
    if (port === undefined) throw new Error(`no controller ${serial}`);
    return port;
  }

  /** Every request the controllers saw, in order. */
  requests(serial?: string): SeenRequest[] {
    return (this.lines().slice(1) as unknown as SeenRequest[]).filter(
      (r) => 'command' in r && (serial === undefined || r.serial === serial),
    );
  }

  /** Every media file the controllers' downloads stored, in order. */
  stored(serial?: string): StoredMedia[] {
    return (this.lines().slice(1) as unknown as StoredMedia[]).filter(
      (r) => 'stored' in r && (serial === undefined || r.serial === serial),
    );
  }

  /** Every stop of a motor's watchdog, in order. */
  watchdogStops(serial?: string): WatchdogStop[] {
    return (this.lines().filter((l) => 'watchdog' in l) as unknown as WatchdogStop[]).filter(
      (r) => serial === undefined || r.serial === serial,
    );
  }

  /** Gives a controller a new report, which it sends at once. */
  report(serial: string, outputFaults: Record<string, unknown>): void {
    this.child.stdin.write(`${JSON.stringify({ serial, outputFaults })}\n`);
  }

  async stop(): Promise<number | null> {
    if (this.child.exitCode === null) this.child.kill('SIGTERM');
    const code = await this.exited;
    await rm(this.dir, { recursive: true, force: true });
    return code;
  }
}
