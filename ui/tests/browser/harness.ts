// The pieces of a browser test: the test host as a child process, Debian's
// Chromium (never a downloaded browser), and the probe that reaches the
// page's bridge module.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';
import { afterAll, beforeAll, expect, onTestFailed } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

import type * as Bridge from '../../src/bridge';
import type * as Routes from '../../src/routes';
import type { pageTabEnv } from '../../src/screens/page-tab-env';
import type { createWifiMarks, wifiOperations } from '../../src/screens/wifi/wifi-settings';
import type * as Stores from '../../src/stores';

export type ProbeWindow = Window & {
  qorviProbe: typeof Bridge;
  qorviStores: typeof Stores;
  qorviRoutes: typeof Routes;
  /** The WiFi tab's operations, to run on the page's own environment. */
  qorviWifi: {
    pageTabEnv: typeof pageTabEnv;
    createWifiMarks: typeof createWifiMarks;
    wifiOperations: typeof wifiOperations;
  };
};

export interface TestHostOptions {
  /** The simulated controllers the back end's radio reaches (written to the data directory). */
  sim?: unknown;
  /** Files put into the data directory before the host starts, by name. */
  files?: Record<string, string>;
  /** Further flags of the host, such as --mdns-target. */
  args?: string[];
  /**
   * The user's answers at the file dialogs, in order (a path inside the data
   * directory, or a cancel); when they run out, every dialog is cancelled.
   */
  dialogs?: DialogAnswer[];
  /** Serve the page's test build (every build switch on) instead of the embedded page. */
  testBuild?: boolean;
}

export type DialogAnswer = { path: string } | { cancel: true };

/** A request a simulated controller received, as the host reports it (a legacy line has `line` true). */
export interface DeviceRequest {
  device: string;
  command: string;
  opcode: number | null;
  body: string | null;
  line?: boolean;
}

/** A file dialog the host showed, as it reports it on standard output. */
export interface DialogShown {
  kind: 'open' | 'save';
  title: string | null;
  filters: Array<[string, string[]]>;
  name: string | null;
}

/** A loopback port that was free a moment ago. */
export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() =>
        typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port')),
      );
    });
  });
}

export const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let screenshotFolder: string | undefined;

/**
 * Where a test file's screenshot named `name` goes: a folder of this test
 * process's own under the temporary folder, kept after the run so that the
 * pictures can be looked at, and never shared with another file's run.
 */
export function screenshotPath(name: string): string {
  screenshotFolder ??= mkdtempSync(join(tmpdir(), 'qorvi-screenshots-'));
  return join(screenshotFolder, name);
}

export class TestHost {
  private output = '';
  private errors = '';
  private exited: Promise<number | null>;

  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    private readonly dataDir: string,
  ) {
    child.stdout.setEncoding('utf8').on('data', (text: string) => (this.output += text));
    child.stderr.setEncoding('utf8').on('data', (text: string) => (this.errors += text));
    this.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  }

  /** Starts the host and waits for the line with the page's address. */
  static async start(options: TestHostOptions = {}): Promise<{ host: TestHost; url: URL }> {
    const program = process.env.QORVI_TESTHOST;
    if (!program) throw new Error('QORVI_TESTHOST names no qorvi-testhost program (CTest sets it)');
    const dataDir = await mkdtemp(join(tmpdir(), 'qorvi-testhost-'));
    for (const [name, content] of Object.entries(options.files ?? {})) await writeFile(join(dataDir, name), content);
    const args = ['--data-dir', dataDir];
    if (options.sim !== undefined) {
      const fleet = join(dataDir, 'fleet.json');
      await writeFile(fleet, JSON.stringify(options.sim));
      args.push('--sim', fleet);
    }
    if (options.dialogs !== undefined) {
      const answers = options.dialogs.map((a) => ('path' in a ? { path: join(dataDir, a.path) } : a));
      const script = join(dataDir, 'dialogs.json');
      await writeFile(script, JSON.stringify(answers));
      args.push('--dialogs', script);
    }
    if (options.testBuild) {
      const page = process.env.QORVI_UI_TEST_PAGE;
      if (!page) throw new Error('QORVI_UI_TEST_PAGE names no test build of the page (CTest sets it)');
      args.push('--assets-dir', page);
    } else if (process.env.QORVI_UI_PAGE) {
      // By hand only (CTest never sets it): the ordinary page built from a
      // working tree, served by a test host built from another one.
      args.push('--assets-dir', process.env.QORVI_UI_PAGE);
    }
    const extra = options.args ?? [];
    // The back end's LAN places stay on loopback: no browse ever goes to the
    // network's multicast group, and the status listener takes a free port.
    if (!extra.includes('--mdns-target')) args.push('--mdns-target', '127.0.0.1:9');
    if (!extra.includes('--lan-status-listen')) args.push('--lan-status-listen', '127.0.0.1:0');
    args.push(...extra);
    const host = new TestHost(spawn(program, args), dataDir);
    const line = await host.waitForLine(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
    return { host, url: new URL(line) };
  }

  /** Waits (at most a generous bound) for a whole line of standard output that matches. */
  async waitForLine(pattern: RegExp, limitMs = 20_000): Promise<string> {
    const until = Date.now() + limitMs;
    for (;;) {
      const found = this.output
        .split('\n')
        .slice(0, -1)
        .find((l) => pattern.test(l));
      if (found !== undefined) return found;
      if (Date.now() > until || this.child.exitCode !== null) {
        throw new Error(`no line ${pattern} from the test host:\n${this.output}\n${this.errors}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  /** The data directory the host was started with. */
  get dir(): string {
    return this.dataDir;
  }

  /** The host's process id, to read its memory use. */
  get pid(): number {
    if (this.child.pid === undefined) throw new Error('the test host has no process id');
    return this.child.pid;
  }

  /** Every file dialog shown so far, in order. */
  get dialogsShown(): DialogShown[] {
    return this.output
      .split('\n')
      .filter((l) => l.startsWith('{"dialog":'))
      .map((l) => (JSON.parse(l) as { dialog: DialogShown }).dialog);
  }

  get stdout(): string {
    return this.output;
  }

  /** Every request the simulated controllers received so far, in order. */
  get deviceRequests(): DeviceRequest[] {
    return this.output
      .split('\n')
      .filter((l) => l.startsWith('{"deviceRequest":'))
      .map((l) => (JSON.parse(l) as { deviceRequest: DeviceRequest }).deviceRequest);
  }

  get stderr(): string {
    return this.errors;
  }

  /**
   * Acts on the simulated controller `id` from outside the page: `dropLink`
   * ends its Bluetooth link (a reboot: it can be connected again at once),
   * `outOfRange` takes it out of reach (its link ends, connects fail) until
   * `inRange`. Answers once the host has done it.
   */
  async simulate(kind: 'dropLink' | 'outOfRange' | 'inRange', id: string): Promise<void> {
    await this.act({ [kind]: id }, `${kind} ${id}`);
  }

  /**
   * Changes a file on the simulated controller `id` from outside the page,
   * as its own panel or another computer would: `path` is "storage:path"
   * ("spiffs:/trigger1.json"); its next read and checksum give `content`.
   */
  async setFile(id: string, path: string, content: string): Promise<void> {
    await this.act({ setFile: { id, path, content } }, `setFile ${id} ${path}`);
  }

  /**
   * Makes the simulated controller `id` answer every line of `command` on its
   * legacy command characteristic with status "ERROR" from now on, as a
   * device that refuses a command it answered before.
   */
  async answerError(id: string, command: string): Promise<void> {
    await this.act({ answerError: { id, command } }, `answerError ${id} ${command}`);
  }

  /** Sends one line to the host's standard input and waits for its answer. */
  private async act(line: object, what: string): Promise<void> {
    const answers = () =>
      this.output.split('\n').filter((l) => l.startsWith('{"simDone":') || l.startsWith('{"simError":'));
    const before = answers().length;
    this.child.stdin.write(`${JSON.stringify(line)}\n`);
    const until = Date.now() + 20_000;
    for (;;) {
      const answer = answers()[before];
      if (answer?.startsWith('{"simError":')) throw new Error(`the test host did not do ${what}: ${answer}`);
      if (answer !== undefined) return;
      if (Date.now() > until) throw new Error(`the test host did not answer ${what} within 20 s`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  /** Ends the host as a test runner does; answers its exit code. */
  async stop(): Promise<number | null> {
    this.child.kill('SIGTERM');
    const code = await this.exited;
    await rm(this.dataDir, { recursive: true, force: true });
    return code;
  }
}

/** Chromium with a profile of its own; `extraArgs` follow the usual flags (a host mapping, say). */
export async function launchChromium(
  extraArgs: string[] = [],
): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = await mkdtemp(join(tmpdir(), 'qorvi-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Collects a page's console lines and, when the running test fails, prints
 * the last of them (and the host's last output): what the page was doing when
 * a wait ran out is what a failure in CI needs most. Outside a test it only
 * collects.
 */
export function recordConsole(page: Page, host?: TestHost): string[] {
  const lines: string[] = [];
  const started = Date.now();
  page.on('console', (m) => lines.push(`+${Date.now() - started} ms ${m.text()}`));
  try {
    onTestFailed(() => {
      const tail = (text: string, n: number) => text.split('\n').slice(-n).join('\n');
      let report = `The page's last console lines:\n${lines.slice(-150).join('\n')}`;
      if (host) report += `\nThe host's last output:\n${tail(host.stdout, 60)}\n${tail(host.stderr, 60)}`;
      process.stderr.write(`${report}\n`);
    });
  } catch {
    // Not inside a test (a shared page opened before them).
  }
  return lines;
}

/**
 * Answers the page's yes-or-no questions (window.confirm) in order with
 * `answers`, and "no" to any asked after them; gives every question asked,
 * as "<type>: <message>", so that a question that should not come is seen.
 * One per page.
 */
export function answerDialogs(page: Page, answers: readonly boolean[]): string[] {
  const asked: string[] = [];
  const left = [...answers];
  page.on('dialog', (dialog) => {
    asked.push(`${dialog.type()}: ${dialog.message()}`);
    void (left.shift() ? dialog.accept() : dialog.dismiss());
  });
  return asked;
}

/**
 * The live shell's sidebar brand: the page's markup holds a frame of the
 * shell, drawn with the same classes, until the interface has rendered.
 */
export const LIVE_BRAND = '.app-native-shell:not([data-shell-frame]) .sidebar-brand';

/**
 * Opens the page with `stored` in its local storage before the interface
 * starts, collecting its uncaught errors and console lines.
 */
export async function openWithStorage(
  context: BrowserContext,
  url: URL,
  stored: Record<string, string>,
): Promise<{ page: Page; errors: string[]; console: string[] }> {
  const page = await context.newPage();
  const errors: string[] = [];
  const console: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => console.push(m.text()));
  recordConsole(page);
  await page.goto(url.href);
  await page.evaluate((items) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, stored);
  await page.reload();
  await page.locator(LIVE_BRAND).waitFor();
  return { page, errors, console };
}

/** Loads the page with one managed device on the Bluetooth route, and nothing else, in its local storage. */
export async function loadWithBleDevice(page: Page, url: URL, device: { id: string; name: string }): Promise<void> {
  await page.goto(url.href);
  await page.evaluate(
    ([id, name]) => {
      localStorage.clear();
      localStorage.setItem('qorvi_managed_devices', JSON.stringify([{ deviceId: id, name }]));
      localStorage.setItem('qorvi_connection_routes', JSON.stringify({ [id]: 'ble' }));
    },
    [device.id, device.name] as const,
  );
  await page.reload();
}

let probeScript: Promise<string> | null = null;

/** Loads the bridge module into the page, as of the page's address. */
export async function addProbe(page: Page): Promise<void> {
  probeScript ??= esbuild
    .build({
      entryPoints: [fileURLToPath(new URL('./probe.ts', import.meta.url))],
      bundle: true,
      write: false,
      format: 'iife',
      target: 'es2022',
      logLevel: 'warning',
    })
    .then((r) => r.outputFiles[0]?.text ?? '');
  await page.addScriptTag({ content: await probeScript });
}

/** What the controller `id` answers to a text command sent through the page's own bridge. */
export async function deviceReply(page: Page, id: string, text: string): Promise<string> {
  await addProbe(page);
  return page.evaluate(
    async ([deviceId, t]) => {
      const snapshot = await (window as unknown as ProbeWindow).qorviProbe.sendDeviceText(deviceId, t);
      return snapshot.discoveredDevices.find((d) => d.deviceId === deviceId)?.lastResponsePayload ?? '';
    },
    [id, text] as const,
  );
}

export interface HostSuite {
  host: TestHost;
  url: URL;
  browser: Awaited<ReturnType<typeof launchChromium>>;
}

/** One test host (started with `options`) and one Chromium for a test file, ended after its last test. */
export function hostSuite(options: TestHostOptions = {}): HostSuite {
  const suite = {} as HostSuite;
  beforeAll(async () => {
    ({ host: suite.host, url: suite.url } = await TestHost.start(options));
    suite.browser = await launchChromium();
  });
  afterAll(async () => {
    await suite.browser?.close();
    expect(await suite.host?.stop(), suite.host?.stderr).toBe(0);
  });
  return suite;
}
