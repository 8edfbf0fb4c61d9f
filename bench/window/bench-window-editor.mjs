// @ts-check
// The Show Editor in the application's window against the same page in
// Chromium: generated shows (20, 10,000 and 50,000 events on 8 outputs
// unless given; ui/scripts/generated-show.mjs) opened on the demo controller
// through "Open Trigger From ▾ → Local Filesystem" and the scripted file
// dialog, then a clip selection, a drag move, a zoom step, a key in the
// show's Name field, in its Duration field and in the event dialog's
// Duration field (out of the page's flow: the window's floor for a key), and
// a key in WiFi Settings' SSID field. The window runs on a virtual X display
// of its own and takes real X input (XTEST, qorvi-bench-x-input); the page
// leads the run (editor-probe.js, put into it through the test hook) and
// times each step from its input event to the second animation frame after
// it (a zoom step, to the second frame after the last change of the editor
// it brings), and to the first task after it (the page's own script).
// Chromium's figures come from ui/scripts/bench-editor.mjs on the same
// sizes. Prints the median and the slowest of each, side by side, and each
// key against the event dialog's. A measurement to run by hand, never a
// test.
//
//   node bench/window/bench-window-editor.mjs BUILD_DIR [EVENTS...]
//
// BUILD_DIR is a build tree configured with -DQORVI_BUILD_BENCH=ON,
// -DQORVI_TEST_HOOKS=ON and -DQORVI_BUILD_TESTS=ON (for qorvi-testhost).
// BENCH_BUSY=N keeps N processes busy beside the run (`yes`, ended at its
// end), as a user's loaded machine would be; BENCH_NO_CHROMIUM=1 leaves out
// the Chromium side; BENCH_DEBUG=1 prints the window's lines as they come.
// BENCH_STEPS (21) is how many times each step and key is timed,
// BENCH_DRAG_MOVES (21) how many moves the drag makes, and BENCH_REST_MS
// (6000) how long the window rests before a field's keys (0: none).
// The web view takes the rest of the environment as the application does
// (WEBKIT_DISABLE_COMPOSITING_MODE=1).

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { startXvfb } from './xvfb.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [buildArg, ...sizeArgs] = process.argv.slice(2);
if (!buildArg) {
  console.error('usage: node bench/window/bench-window-editor.mjs BUILD_DIR [EVENTS...]');
  process.exit(2);
}
const build = resolve(buildArg);
const sizes = sizeArgs.length > 0 ? sizeArgs.map(Number) : [20, 10000, 50000];
const app = join(build, 'src/qorvi');
const xInput = join(build, 'bench/qorvi-bench-x-input');
const testhost = join(build, 'tools/qorvi-testhost');
const ui = join(here, '../../ui');
// How long the whole window run may take before it gives up: far beyond any
// figure worth having, so a stuck page ends the run with a reason.
const RUN_LIMIT_MS = 30 * 60_000;

const load = () =>
  loadavg()
    .map((l) => l.toFixed(1))
    .join(' ');
const median = (/** @type {number[]} */ list) => {
  const s = [...list].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? (s[mid] ?? NaN) : ((s[mid - 1] ?? NaN) + (s[mid] ?? NaN)) / 2;
};
const ms = (/** @type {number[]} */ t) =>
  t.length === 0 ? '—' : `${median(t).toFixed(0)}/${Math.max(...t).toFixed(0)}`;

/** @type {import('node:child_process').ChildProcess[]} */
const started = [];
const busy = Number(process.env.BENCH_BUSY ?? 0);
for (let i = 0; i < busy; i++) started.push(spawn('yes', [], { stdio: ['ignore', 'ignore', 'ignore'] }));

const work = await mkdtemp(join(tmpdir(), 'qorvi-window-editor-'));

/**
 * The window's run: the probe's steps for every size.
 * @returns {Promise<any[]>} one record of step times per size
 */
async function windowRun() {
  const { x, display } = await startXvfb();
  started.push(x);
  const generator = (await readFile(join(ui, 'scripts/generated-show.mjs'), 'utf8')).replace(/^export /gm, '');
  const settings = {
    sizes,
    outputs: 8,
    steps: Number(process.env.BENCH_STEPS ?? 21),
    dragMoves: Number(process.env.BENCH_DRAG_MOVES ?? 21),
    dragPx: 4,
    restMs: Number(process.env.BENCH_REST_MS ?? 6000),
  };
  const probe = join(work, 'probe.js');
  await writeFile(
    probe,
    `const BENCH = ${JSON.stringify(settings)};\n${generator}\n${await readFile(join(here, 'editor-probe.js'), 'utf8')}`,
  );
  // Each size's save, then its open, answered with the same path.
  const answers = sizes.flatMap((n) => [
    { path: join(work, `bench-${n}.qrv`) },
    { path: join(work, `bench-${n}.qrv`) },
  ]);
  await writeFile(join(work, 'dialogs.json'), JSON.stringify(answers));

  const input = spawn(xInput, [], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  started.push(input);
  const inputAnswers = createInterface({
    input: /** @type {import('node:stream').Readable} */ (input.stdout),
  });
  /** @type {((line: string) => void)[]} */
  const waiting = [];
  inputAnswers.on('line', (line) => waiting.shift()?.(line));
  /** Sends one command to the input helper; resolves once the X server has it. */
  const send = (/** @type {string} */ command) =>
    new Promise((ok, fail) => {
      waiting.push((line) => (line === 'ok' ? ok(undefined) : fail(new Error(`x input: ${line}`))));
      input.stdin?.write(command + '\n');
    });

  const home = join(work, 'home');
  const child = spawn(app, [], {
    env: {
      ...process.env,
      DISPLAY: display,
      NO_AT_BRIDGE: '1',
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      QORVI_TEST_PAGE_SCRIPT: probe,
      QORVI_TEST_DIALOG_ANSWERS: join(work, 'dialogs.json'),
    },
    cwd: work,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  started.push(child);
  const lines = createInterface({
    input: /** @type {import('node:stream').Readable} */ (child.stdout),
  });
  /** @type {any[]} */
  const results = [];
  /** @type {Map<number, number>} when each step's input was sent, on the page's clock (wall time, ms) */
  const sentAt = new Map();
  // The page's origin on the screen, once the pointer has shown it.
  const calibration = { x: 800, y: 500, dx: 0, dy: 0 };
  let queue = Promise.resolve();
  return await new Promise((ok, fail) => {
    const timer = setTimeout(
      () => fail(new Error(`the window's run did not end within ${RUN_LIMIT_MS / 60_000} min`)),
      RUN_LIMIT_MS,
    );
    child.on('exit', (code) => fail(new Error(`the application ended (${code}) before the run did`)));
    lines.on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.log(line.slice(0, 200));
      const m = /PROBE (\w+) ?(.*)$/.exec(line);
      if (!m) return;
      const [, what, rest] = /** @type {[string, string, string]} */ (m);
      if (what === 'calibrate') {
        queue = queue.then(async () => {
          await send(`move ${calibration.x - 5} ${calibration.y - 5}`);
          await send(`move ${calibration.x} ${calibration.y}`);
        });
      } else if (what === 'pointer') {
        const [cx, cy] = rest.split(' ').map(Number);
        calibration.dx = calibration.x - /** @type {number} */ (cx);
        calibration.dy = calibration.y - /** @type {number} */ (cy);
      } else if (what === 'input') {
        const [id, json] = /** @type {[string, string]} */ (/^(\d+) (.*)$/.exec(rest)?.slice(1) ?? ['', '[]']);
        /** @type {[string, number?, number?][]} */
        const actions = JSON.parse(json);
        queue = queue.then(async () => {
          for (const [verb, x, y] of actions) {
            // The last action is the one whose event the page times.
            sentAt.set(Number(id), performance.timeOrigin + performance.now());
            if (verb === 'move') await send(`move ${Number(x) + calibration.dx} ${Number(y) + calibration.dy}`);
            else if (verb === 'key') await send(`key ${x}`);
            else await send(verb);
          }
        });
        queue.catch((e) => fail(e));
      } else if (what === 'result') {
        const record = JSON.parse(rest);
        record.load = load();
        // Each step also timed from the moment its input went to the X server.
        for (const list of Object.values(record)) {
          if (!Array.isArray(list)) continue;
          for (const t of list) t.sent = t.wall - (sentAt.get(t.id) ?? NaN);
        }
        results.push(record);
        console.log(`  window: ${record.events} events done (load ${record.load})`);
      } else if (what === 'note') {
        console.log('  ' + rest);
      } else if (what === 'error') {
        fail(new Error('the probe: ' + JSON.parse(rest)));
      } else if (what === 'done') {
        clearTimeout(timer);
        ok(results);
      }
    });
  });
}

/**
 * Chromium's run of ui/scripts/bench-editor.mjs on the same sizes: its
 * select, zoom, drag and key columns by size.
 * @returns {Promise<Map<number, Record<string, string>>>}
 */
async function chromiumRun() {
  const out = await new Promise((ok, fail) => {
    const child = spawn(process.execPath, [join(ui, 'scripts/bench-editor.mjs'), testhost, ...sizes.map(String)], {
      cwd: ui,
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let text = '';
    child.stdout.setEncoding('utf8').on('data', (/** @type {string} */ d) => (text += d));
    child.on('exit', (code) => (code === 0 ? ok(text) : fail(new Error(`bench-editor.mjs ended (${code}):\n${text}`))));
  });
  /** @type {Map<number, Record<string, string>>} */
  const rows = new Map();
  for (const line of /** @type {string} */ (out).split('\n')) {
    // events, open, select, zoom, drag, key, heap, …
    const cells = line.trim().split(/\s+/);
    if (cells.length < 6 || !/^\d+$/.test(cells[0] ?? '')) continue;
    rows.set(Number(cells[0]), {
      select: cells[2] ?? '',
      zoom: cells[3] ?? '',
      drag: cells[4] ?? '',
      key: cells[5] ?? '',
    });
  }
  return rows;
}

try {
  console.log(`load average at the start: ${load()}${busy > 0 ? `; ${busy} busy processes beside the run` : ''}`);
  const windowRows = await windowRun();
  const chromium = process.env.BENCH_NO_CHROMIUM ? new Map() : await chromiumRun();
  const pick = (/** @type {any[]} */ list, /** @type {string} */ key) => list.map((t) => t[key]);
  /** One table of the steps' times, each from `from` to the second frame after it. */
  const table = (/** @type {string} */ key, /** @type {string} */ from) => {
    console.log(`\nms from ${from} to the second frame after it (median/slowest); window | Chromium`);
    console.log(
      'events   select (win | chr)    zoom (win | chr)     drag (win | chr)     Name key (win | chr)  Duration  event field  SSID key  load',
    );
    for (const r of windowRows) {
      const c = chromium.get(r.events) ?? {};
      const pair = (/** @type {string} */ w, /** @type {string | undefined} */ b) =>
        `${w.padStart(9)} | ${(b ?? '—').padEnd(9)}`;
      console.log(
        `${String(r.events).padStart(6)}  ${pair(ms(pick(r.select, key)), c.select)}  ${pair(ms(pick(r.zoom, key)), c.zoom)}  ` +
          `${pair(ms(pick(r.drag, key)), c.drag)}  ${pair(ms(pick(r.name, key)), c.key)}  ` +
          `${ms(pick(r.duration, key)).padStart(8)}  ${ms(pick(r.eventField, key)).padStart(11)}  ` +
          `${ms(pick(r.ssid, key)).padStart(8)}  ${r.load}`,
      );
    }
  };
  // The event's own time stamp is the page's view; WebKit's key events can
  // carry one a few milliseconds late, so the time the driver sent the input
  // to the X server is given too, on the same wall clock as the page's.
  table('sent', 'the input sent to the X server');
  table('total', "the input event's time stamp");
  // The event dialog's field lies out of the page's flow: its key is the
  // window's floor, against which the page's own fields are measured.
  console.log("\nthe window's keys against a key in the event dialog's field, from the input sent (ratio of medians)");
  console.log('events   Name   Duration   SSID   zoom redraws (median/most)');
  for (const r of windowRows) {
    const floor = median(pick(r.eventField, 'sent'));
    const ratio = (/** @type {any[]} */ list) => (median(pick(list, 'sent')) / floor).toFixed(2);
    const redraws = pick(r.zoom, 'redraws');
    console.log(
      `${String(r.events).padStart(6)}  ${ratio(r.name).padStart(5)}  ${ratio(r.duration).padStart(9)}  ${ratio(r.ssid).padStart(5)}   ` +
        `${median(redraws)}/${Math.max(...redraws)}`,
    );
  }
  console.log("\nthe window, per key: the page's own script (event to its next task) and the first frame, medians");
  console.log('events   Name script/frame   Duration   event field   SSID');
  for (const r of windowRows) {
    const both = (/** @type {any[]} */ list) =>
      `${median(pick(list, 'script')).toFixed(0)}/${median(pick(list, 'frame')).toFixed(0)}`.padStart(9);
    console.log(
      `${String(r.events).padStart(6)}   ${both(r.name).padStart(17)}  ${both(r.duration)}  ${both(r.eventField).padStart(12)}  ${both(r.ssid).padStart(6)}`,
    );
  }
  console.log(`load average at the end: ${load()}`);
} finally {
  for (const p of started) p.kill('SIGTERM');
  await rm(work, { recursive: true, force: true });
}
