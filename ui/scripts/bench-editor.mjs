// @ts-check
// How the Show Editor holds up as a show grows: shows of 20, 2,000, 10,000
// and 50,000 events on 8 outputs (0.05–2 s long, some overlapping) are
// written as local show files through the back end, then each size is
// opened on a fresh page of the demo controller through "Open Trigger From ▾
// → Local Filesystem" with the host's scripted file dialog. Every action is
// real input through the browser (its mouse and keyboard) and is timed from
// the input event's own time stamp to the second animation frame after it,
// that is until the frame showing its outcome has been drawn: an open (the
// menu item's click until the loaded show is drawn), a clip selection (the
// press), a zoom step (the button's click), a drag move (5 moves of 4 px,
// each back or forth, so that every move changes the show even where the
// clip meets its neighbours) and a key in the show's name field. Prints the
// median and the slowest of each, the JS heap after the steps and the load
// average. A measurement to run by hand, never a test.
//
//   node scripts/bench-editor.mjs PATH/TO/qorvi-testhost [EVENTS...]
//
// QORVI_UI_PAGE=DIR serves the page built into DIR (scripts/build.mjs
// --outdir DIR) in place of the embedded one. BENCH_PROFILE=open, select,
// drag, zoom or key prints where that step's time goes; BENCH_HEAP=1 prints
// what the heap holds after the steps, by kind of object;
// BENCH_CPU_SLOWDOWN=N runs the page N times slower.

import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import { clearEvents, lengthOf, variedShow } from './generated-show.mjs';

const [program, ...sizeArgs] = process.argv.slice(2);
if (!program) {
  console.error('usage: node scripts/bench-editor.mjs PATH/TO/qorvi-testhost [EVENTS...]');
  process.exit(2);
}
const sizes = sizeArgs.length > 0 ? sizeArgs.map(Number) : [20, 2000, 10000, 50000];
const OUTPUTS = 8;
const OPENS = 3;
const STEPS = 9;
const DRAG_MOVES = 5;
const DRAG_PX = 4;
// BENCH_CPU_SLOWDOWN=N runs the page's main thread N times slower, as a
// slower or busy machine would (the browser's own throttling).
const SLOWDOWN = Number(process.env.BENCH_CPU_SLOWDOWN ?? 1);
// How long one action may take before the run gives up on it: far beyond
// any figure worth having, so a stuck page ends the run with a reason.
const ACTION_LIMIT_MS = 120_000;

const median = (/** @type {number[]} */ list) => {
  const s = [...list].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? (s[mid] ?? NaN) : ((s[mid - 1] ?? NaN) + (s[mid] ?? NaN)) / 2;
};
const load = () =>
  loadavg()
    .map((l) => l.toFixed(1))
    .join(' ');

const dataDir = await mkdtemp(join(tmpdir(), 'qorvi-bench-'));
// Per size: the saves of one file per open (each open then shows its own
// status line), then the opens.
const fileName = (/** @type {number} */ n, /** @type {number} */ i) => `bench-${n}-${i + 1}.qrv`;
const perSize = (/** @type {number} */ n) =>
  Array.from({ length: OPENS }, (_, i) => ({ path: join(dataDir, fileName(n, i)) }));
const answers = sizes.flatMap((n) => [...perSize(n), ...perSize(n)]);
await writeFile(join(dataDir, 'dialogs.json'), JSON.stringify(answers));
const assets = process.env.QORVI_UI_PAGE ? ['--assets-dir', process.env.QORVI_UI_PAGE] : [];
const child = spawn(
  program,
  [
    '--data-dir',
    dataDir,
    '--dialogs',
    join(dataDir, 'dialogs.json'),
    '--mdns-target',
    '127.0.0.1:9',
    '--lan-status-listen',
    '127.0.0.1:0',
    ...assets,
  ],
  { stdio: ['ignore', 'pipe', 'inherit'] },
);
/** @type {URL} */
const address = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (/** @type {string} */ text) => {
    out += text;
    const line = out.split('\n').find((l) => /^http:\/\/127\.0\.0\.1:\d+\/\?token=/.test(l));
    if (line) resolve(new URL(line));
  });
  child.on('exit', (code) => reject(new Error(`the test host ended (${code}) before printing its address`)));
});

const profile = await mkdtemp(join(tmpdir(), 'qorvi-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1440, height: 920 },
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

// In the page: the timer of the next action. `arm(type)` waits for the next
// event of that type (seen first, in the capture phase on the window) and
// settles with the time from its time stamp to the second animation frame
// after it; `armOpen(name)` times from the next click until the status line
// says the file is loaded, and two frames more.
const TIMER = `(() => {
  const afterTwoFrames = (resolve, t0) =>
    requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
  window.__bench = {
    pending: null,
    arm(type) {
      this.pending = new Promise((resolve) => {
        const on = (e) => {
          window.removeEventListener(type, on, true);
          afterTwoFrames(resolve, e.timeStamp);
        };
        window.addEventListener(type, on, true);
      });
    },
    armOpen(name) {
      this.pending = new Promise((resolve) => {
        let t0 = null;
        const onClick = (e) => {
          window.removeEventListener('click', onClick, true);
          t0 = e.timeStamp;
        };
        window.addEventListener('click', onClick, true);
        const line = document.querySelector('[aria-label="Status line"]');
        const observer = new MutationObserver(() => {
          const now = line?.textContent ?? '';
          if (t0 === null || !now.startsWith('Loaded show from local file') || !now.endsWith(name)) return;
          observer.disconnect();
          afterTwoFrames(resolve, t0);
        });
        if (line) observer.observe(line, { childList: true, characterData: true, subtree: true });
      });
    },
  };
})()`;
const FRAMES = 'new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))';

/** Settles with `promise`, or fails naming `what` once the action limit passes. */
function within(/** @type {Promise<any>} */ promise, /** @type {string} */ what) {
  /** @type {NodeJS.Timeout | undefined} */
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ACTION_LIMIT_MS} ms`)), ACTION_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

try {
  console.log(`load average at the start: ${load()}${SLOWDOWN > 1 ? `; the page's CPU ${SLOWDOWN}× slower` : ''}`);
  console.log(
    'events  open ms (med/max)  select ms  zoom ms  drag ms  key ms  heap MB  document MB  drawn clips  merged clips  load',
  );
  for (const events of sizes) {
    const doc = variedShow(events, OUTPUTS, `Bench ${events}`);
    const text = JSON.stringify(doc);
    const length = lengthOf(doc);
    // Written through the back end's sealing, as the editor's own save does.
    for (let i = 0; i < OPENS; i++) await saveThroughHost(fileName(events, i), text);

    // A fresh page per size: the edits of the last size are not in this one's
    // way (its question before dropping them), nor in its heap.
    const page = await context.newPage();
    page.setDefaultTimeout(ACTION_LIMIT_MS);
    const questions = /** @type {string[]} */ ([]);
    page.on('dialog', (d) => {
      questions.push(d.message());
      void d.accept();
    });
    await page.goto(address.href);
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: /Demo Controller \(Vask\)/ })
      .click();
    await page.locator('.timeline-track[aria-label="Output 1 track"] .timeline-clip').first().waitFor();
    await page.evaluate(TIMER);
    const cdp = await context.newCDPSession(page);
    if (SLOWDOWN > 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });

    /** Runs `input` and answers the time from its event of `type` to the second frame after it. */
    const timed = async (/** @type {string} */ type, /** @type {() => Promise<unknown>} */ input) => {
      await page.evaluate((t) => /** @type {any} */ (window).__bench.arm(t), type);
      await input();
      return /** @type {number} */ (
        await within(
          page.evaluate(() => /** @type {any} */ (window).__bench.pending),
          `the ${type} at ${events} events`,
        )
      );
    };
    const settle = () => page.evaluate(FRAMES);
    const profiled = profiler(cdp, events);

    const opens = await profiled('open', async () => {
      /** @type {number[]} */
      const times = [];
      for (let i = 0; i < OPENS; i++) {
        await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
        const item = page.getByRole('menuitem', { name: 'Local Filesystem' });
        await item.waitFor();
        const name = fileName(events, i);
        await page.evaluate((n) => /** @type {any} */ (window).__bench.armOpen(n), name);
        await item.click();
        times.push(
          await within(
            page.evaluate(() => /** @type {any} */ (window).__bench.pending),
            `the open of ${name}`,
          ),
        );
      }
      return times;
    });

    const outputs = doc.shows[0]?.outputs ?? [];
    /** Where an event of a lane is in the window now: the middle of its seconds on the lane's track, the row in view. */
    const pointOf = async (/** @type {string} */ label, /** @type {{ start: number; duration: number }} */ event) => {
      const track = page.locator(`.timeline-track[aria-label="${label} track"]`);
      await track.evaluate((el) =>
        el.closest('.timeline-row')?.querySelector('.timeline-label-cell')?.scrollIntoView({ block: 'center' }),
      );
      const box = await track.boundingBox();
      if (!box) throw new Error(`${label} track not shown`);
      return {
        x: box.x + ((event.start + event.duration / 2) / length) * box.width,
        y: box.y + box.height / 2,
      };
    };

    const select = await profiled('select', async () => {
      /** @type {number[]} */
      const times = [];
      for (const event of clearEvents(outputs[3]?.activationSequences ?? [], STEPS)) {
        if (!event) continue;
        const { x, y } = await pointOf('Output 4', event);
        await page.mouse.move(x, y);
        times.push(await timed('pointerdown', () => page.mouse.down()));
        await page.mouse.up();
        await settle();
      }
      return times;
    });

    const drag = await profiled('drag', async () => {
      const list = outputs[4]?.activationSequences ?? [];
      const event = clearEvents(list, 1, 0.5)[0];
      if (!event) return [];
      const { x, y } = await pointOf('Output 5', event);
      await page.mouse.move(x, y);
      await page.mouse.down();
      await settle();
      /** @type {number[]} */
      const times = [];
      for (let i = 0; i < DRAG_MOVES; i++) {
        const to = i % 2 === 0 ? x + DRAG_PX : x;
        times.push(await timed('pointermove', () => page.mouse.move(to, y)));
      }
      await page.mouse.up();
      await settle();
      // The clip ends a move away from its start: had it not moved, the figure would time nothing.
      const start = await page.locator('.timeline-clip.selected').getAttribute('data-start');
      if (Number(start) === event.start) console.log(`  the drag at ${events} events moved nothing`);
      return times;
    });

    const zoom = await profiled('zoom', async () => {
      /** @type {number[]} */
      const times = [];
      for (let i = 0; i < STEPS; i++) {
        const name = i % 2 === 0 ? 'Zoom in timeline' : 'Zoom out timeline';
        const box = await page.getByRole('button', { name }).boundingBox();
        if (!box) throw new Error(`${name} not shown`);
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        times.push(await timed('click', () => page.mouse.down().then(() => page.mouse.up())));
      }
      return times;
    });

    const key = await profiled('key', async () => {
      await page.getByPlaceholder('Show name').click();
      /** @type {number[]} */
      const times = [];
      for (let i = 0; i < STEPS; i++) times.push(await timed('keydown', () => page.keyboard.press('x')));
      return times;
    });

    const drawn = await page.locator('.timeline-clip').count();
    // The clips drawn merged on the lanes' canvases, where a lane has any.
    const merged = await page
      .locator('.timeline-merged')
      .evaluateAll((els) => els.reduce((n, el) => n + Number(el.getAttribute('data-clips') ?? 0), 0));
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = /** @type {{ usedSize: number }} */ (await cdp.send('Runtime.getHeapUsage'));
    const mb = (/** @type {number} */ b) => (b / 1024 / 1024).toFixed(1);
    const ms = (/** @type {number[]} */ t) =>
      t.length === 0 ? '—' : `${median(t).toFixed(0)}/${Math.max(...t).toFixed(0)}`;
    console.log(
      `${String(events).padStart(6)}  ${ms(opens).padStart(17)}  ${ms(select).padStart(9)}  ${ms(zoom).padStart(7)}  ` +
        `${ms(drag).padStart(7)}  ${ms(key).padStart(6)}  ${mb(heap.usedSize).padStart(7)}  ` +
        `${(text.length / 1024 / 1024).toFixed(2).padStart(11)}  ${String(drawn).padStart(11)}  ` +
        `${String(merged).padStart(12)}  ${load()}`,
    );
    if (questions.length > 0) console.log(`  answered yes: ${questions.join(' | ')}`);
    if (process.env.BENCH_HEAP) await heapSummary(cdp, events);
    await cdp.detach();
    await page.close();
  }
} finally {
  await context.close();
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  await rm(profile, { recursive: true, force: true });
  await rm(dataDir, { recursive: true, force: true });
}

/**
 * A wrapper of the steps: with BENCH_PROFILE naming a step, it prints where
 * that step's time goes: the browser's own durations (script, style,
 * layout), the renderer main thread's trace events that took longest
 * (paint, pre-paint, layerize, hit tests) and the functions that took the
 * most samples.
 */
function profiler(/** @type {import('playwright-core').CDPSession} */ cdp, /** @type {number} */ events) {
  const metrics = async () => {
    const { metrics: list } = /** @type {any} */ (await cdp.send('Performance.getMetrics'));
    return Object.fromEntries(list.map((/** @type {any} */ m) => [m.name, m.value]));
  };
  return async (/** @type {string} */ step, /** @type {() => Promise<number[]>} */ run) => {
    if (process.env.BENCH_PROFILE !== step) return run();
    await cdp.send('Performance.enable');
    const m0 = await metrics();
    /** @type {any[]} */
    const trace = [];
    const collect = (/** @type {any} */ d) => trace.push(...d.value);
    cdp.on('Tracing.dataCollected', collect);
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,blink,cc', transferMode: 'ReportEvents' });
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
    const times = await run();
    const { profile } = /** @type {any} */ (await cdp.send('Profiler.stop'));
    const traced = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.end');
    await traced;
    cdp.off('Tracing.dataCollected', collect);
    const mainThread = new Set(
      trace
        .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
        .map((e) => `${e.pid}:${e.tid}`),
    );
    /** @type {Map<string, number>} */
    const byEvent = new Map();
    for (const e of trace)
      if (e.ph === 'X' && mainThread.has(`${e.pid}:${e.tid}`))
        byEvent.set(e.name, (byEvent.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
    /** @type {Map<string, number>} */
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((/** @type {any} */ n) => [n.id, n]));
    profile.samples.forEach((/** @type {number} */ id, /** @type {number} */ i) => {
      const n = /** @type {any} */ (byId.get(id));
      const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    const m1 = await metrics();
    console.log(`${step} at ${events} events, ${times.length} steps: ${times.map((t) => t.toFixed(0)).join(' ')} ms`);
    for (const k of [
      'TaskDuration',
      'ScriptDuration',
      'LayoutDuration',
      'RecalcStyleDuration',
      'LayoutCount',
      'RecalcStyleCount',
      'Nodes',
    ])
      console.log(k, ((m1[k] ?? 0) - (m0[k] ?? 0)).toFixed(3), m1[k]);
    console.log('main thread (nested events overlap):');
    console.log(
      [...byEvent]
        .sort((a, b) => b[1] - a[1])
        .slice(0, 25)
        .map(([k, v]) => `${v.toFixed(1)} ms ${k}`)
        .join('\n'),
    );
    console.log('samples:');
    console.log(
      [...self]
        .sort((a, b) => b[1] - a[1])
        .slice(0, 25)
        .map(([k, v]) => `${v.toFixed(1)} ms ${k}`)
        .join('\n'),
    );
    return times;
  };
}

/**
 * What the heap holds, from a heap snapshot: the self size and count of each
 * kind of node, plain objects told apart by their property names (an event
 * of the document, a clip of a lane), and the bytes per event of each.
 */
async function heapSummary(/** @type {import('playwright-core').CDPSession} */ cdp, /** @type {number} */ events) {
  const chunks = /** @type {string[]} */ ([]);
  const add = (/** @type {{ chunk: string }} */ c) => chunks.push(c.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', add);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', add);
  const snapshot = JSON.parse(chunks.join(''));
  const {
    node_fields: nodeFields,
    edge_fields: edgeFields,
    node_types: nodeTypes,
    edge_types: edgeTypes,
  } = snapshot.snapshot.meta;
  const nf = nodeFields.length;
  const ef = edgeFields.length;
  const types = nodeTypes[0];
  const edgeKinds = edgeTypes[0];
  const { nodes, edges, strings } = snapshot;
  const [typeAt, nameAt, sizeAt, edgeCountAt] = ['type', 'name', 'self_size', 'edge_count'].map((f) =>
    nodeFields.indexOf(f),
  );
  const [edgeTypeAt, edgeNameAt] = ['type', 'name_or_index'].map((f) => edgeFields.indexOf(f));
  /** @type {Map<string, { count: number; size: number }>} */
  const kinds = new Map();
  let edge = 0;
  let total = 0;
  for (let n = 0; n < nodes.length; n += nf) {
    const type = types[nodes[n + typeAt]];
    const name = strings[nodes[n + nameAt]];
    const size = nodes[n + sizeAt];
    const count = nodes[n + edgeCountAt];
    let kind = type === 'object' || type === 'closure' || type === 'native' ? `${type} ${name}` : type;
    if (type === 'object' && name === 'Object') {
      const props = [];
      for (let e = edge; e < edge + count * ef; e += ef)
        if (edgeKinds[edges[e + edgeTypeAt]] === 'property') props.push(strings[edges[e + edgeNameAt]]);
      kind = `Object {${props.slice(0, 8).join(', ')}}`;
    }
    edge += count * ef;
    total += size;
    const k = kinds.get(kind) ?? { count: 0, size: 0 };
    k.count += 1;
    k.size += size;
    kinds.set(kind, k);
  }
  console.log(`  heap snapshot at ${events} events: ${(total / 1024 / 1024).toFixed(1)} MB`);
  for (const [kind, { count, size }] of [...kinds].sort((a, b) => b[1].size - a[1].size).slice(0, 25))
    console.log(
      `  ${(size / 1024).toFixed(0).padStart(8)} kB ${String(count).padStart(8)}×  ${(size / events).toFixed(1).padStart(7)} B/event  ${kind}`,
    );
}

/** Saves `contents` as a local show file through the back end, answered by the scripted dialog. */
async function saveThroughHost(/** @type {string} */ name, /** @type {string} */ contents) {
  const body = JSON.stringify({ cmd: 'save_show_container_to_disk', args: { defaultName: name, contents } });
  const res = await fetch(new URL('/ipc', address), {
    method: 'POST',
    headers: { Authorization: `Bearer ${address.searchParams.get('token') ?? ''}`, 'Content-Type': 'application/json' },
    body,
  });
  const answer = await res.text();
  if (res.status !== 200 || !answer.includes(name)) throw new Error(`saving ${name} answered ${res.status}: ${answer}`);
}
