// @ts-check
// The window's first screen against a bare WebKitGTK window, each started N
// times on a virtual X display of its own: when the window is mapped, when
// its first frame is drawn and when its first text shows, in milliseconds
// from the process's start; prints the medians side by side. The first
// frame and the first text are each timed by the second frame callback after
// them, which also waits for the page's script to yield; the browser's own
// first contentful paint is printed with the phases. The bare window shows
// the application's first screen as a static page: the markup the
// application showed, with the same style sheet and pictures, and no script.
// A measurement to run by hand, never a test.
//
//   node bench/window/bench-window-start.mjs BUILD_DIR [RUNS [SHELL_COPY]]
//
// SHELL_COPY, when given, keeps a copy of the static page the bare window
// showed.
// BUILD_DIR is a build tree configured with -DQORVI_BUILD_BENCH=ON and
// -DQORVI_TEST_HOOKS=ON (the probe goes into the window through the test hook).

import { spawn } from 'node:child_process';
import { mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startXvfb } from './xvfb.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [buildArg, runsArg, shellCopy] = process.argv.slice(2);
if (!buildArg) {
  console.error('usage: node bench/window/bench-window-start.mjs BUILD_DIR [RUNS]');
  process.exit(2);
}
const build = resolve(buildArg);
const runs = Number(runsArg ?? 9);
const app = join(build, 'src/qorvi');
const bare = join(build, 'bench/qorvi-bench-bare-window');
const mapWatch = join(build, 'bench/qorvi-bench-map-watch');
const dist = join(build, 'ui/dist');
const probe = join(here, 'probe.js');
const work = await mkdtemp(join(tmpdir(), 'qorvi-window-bench-'));

/**
 * Runs one window until its probe reports text; resolves with its times.
 * @param {string} program @param {string[]} args @param {Record<string, string>} env
 */
async function oneRun(program, args, env) {
  const { x, display } = await startXvfb();
  /** @type {import('node:child_process').ChildProcess[]} */
  const started = [];
  /** @param {string} what */
  const limit = (what) =>
    new Promise((_, fail) => setTimeout(() => fail(new Error(`${program}: ${what} within 60 s`)), 60_000).unref());
  try {
    const watch = spawn(mapWatch, [], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
    /** @type {Record<string, number>} */
    const seen = {};
    /** @type {string} */
    let shell = '';
    let watchOut = '';
    const mapped = new Promise((ok) => {
      watch.stdout.setEncoding('utf8').on('data', (/** @type {string} */ d) => {
        watchOut += d;
        const m = /mapped ([\d.]+)/.exec(watchOut);
        if (m) ok(Number(m[1]));
      });
    });
    started.push(watch);
    await Promise.race([new Promise((ok) => watch.stdout.once('data', ok)), limit('the map watch was not ready')]);
    const start = Date.now();
    const child = spawn(program, args, {
      env: { ...process.env, ...env, DISPLAY: display, NO_AT_BRIDGE: '1' },
      cwd: work,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    started.push(child);
    let out = '';
    await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`${program}: no text within 60 s`)), 60_000);
      child.stdout.setEncoding('utf8').on('data', (/** @type {string} */ d) => {
        out += d;
        for (const m of out.matchAll(/PROBE (paint|text) ([\d.]+)/g)) seen[m[1]] = Number(m[2]);
        const p = /PROBE phases ([\d.]+) ([\d.]+) ([\d.]+) ([\d.]+)/.exec(out);
        if (p) [seen.navigation, seen.loaded, seen.root, seen.laidOut] = p.slice(1).map(Number);
        const f = /PROBE fcp ([\d.]+)/.exec(out);
        if (f) seen.fcp = Number(f[1]);
        const s = /PROBE shell ("(?:[^"\\]|\\.)*")/.exec(out);
        if (s && seen.text) {
          shell = JSON.parse(s[1]);
          clearTimeout(timer);
          ok(undefined);
        }
      });
      child.on('exit', (code) => fail(new Error(`${program} ended (${code})`)));
    });
    const mappedAt = /** @type {number} */ (await Promise.race([mapped, limit('no window was mapped')]));
    /** @type {Record<string, number>} */
    const times = { mapped: mappedAt - start };
    for (const [key, at] of Object.entries(seen)) times[key] = at - start;
    return { times, shell };
  } finally {
    for (const p of started) p.kill('SIGTERM');
    x.kill('SIGTERM');
  }
}

/** @param {number[]} values */
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

try {
  const home = join(work, 'home');
  const appEnv = { HOME: home, XDG_DATA_HOME: join(home, 'data'), QORVI_TEST_PAGE_SCRIPT: probe };
  // A first start of each, not counted: it reads the programs and libraries
  // from disk and gives the markup of the application's first screen.
  const { shell } = await oneRun(app, [], appEnv);
  // The static shell: that markup, pointing at the same built style sheet
  // and pictures, without the script.
  const assets = await readdir(join(dist, 'assets'));
  const css = assets.find((f) => f.endsWith('.css'));
  const base = 'file://' + dist;
  const page =
    '<!doctype html><html lang="en"><head><meta charset="UTF-8" />' +
    `<link rel="stylesheet" href="${base}/assets/${css}"></head>` +
    shell.replace(/(src|href)="\//g, `$1="${base}/`) +
    '</html>';
  const pagePath = join(work, 'shell.html');
  await writeFile(pagePath, page);
  if (shellCopy) await writeFile(shellCopy, page);
  const bareRun = () => oneRun(bare, [pagePath, probe], { HOME: home });
  await bareRun();

  // Taken in turns, so that a change in the machine's load falls on both.
  /** @type {Record<string, number>[]} */
  const ours = [];
  /** @type {Record<string, number>[]} */
  const bares = [];
  for (let i = 0; i < runs; i++) {
    ours.push((await oneRun(app, [], appEnv)).times);
    bares.push((await bareRun()).times);
  }

  const row = (/** @type {string} */ key, /** @type {string} */ label) => {
    const a = median(ours.map((r) => r[key]));
    const b = median(bares.map((r) => r[key]));
    const ratio = Number.isFinite(a / b) ? `${(a / b).toFixed(2)}x` : '';
    console.log(`${label.padEnd(24)}${a.toFixed(0).padStart(12)}${b.toFixed(0).padStart(16)}   ${ratio}`);
  };
  console.log(`medians of ${runs} starts, ms from the process's start`);
  console.log(`${''.padEnd(24)}${'application'.padStart(12)}${'bare WebKitGTK'.padStart(16)}   ratio`);
  row('mapped', 'mapped');
  row('paint', 'first paint');
  row('text', 'first text');
  console.log('where the time went:');
  row('navigation', '  navigation start');
  row('loaded', '  DOMContentLoaded');
  row('root', '  first content in #root');
  row('laidOut', '  text laid out');
  row('fcp', '  first contentful paint');
} finally {
  await rm(work, { recursive: true, force: true });
}
