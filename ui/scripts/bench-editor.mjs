// @ts-check
// How the Show Editor holds up as a show grows: shows of 20, 2,000 and
// 10,000 events on 8 outputs are written as local show files through the
// back end, then each is opened on the demo controller through "Open Trigger
// From ▾ → Local Filesystem" with the host's scripted file dialog. Prints the
// median time of an open, a clip selection, a zoom step, a drag step and a key
// in the show's name field (each until the next frame is drawn), and the JS
// heap after the open. A measurement to run by hand, never a test.
//
//   node scripts/bench-editor.mjs PATH/TO/qorvi-testhost [EVENTS...]

import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import { generatedShow } from './generated-show.mjs';

const [program, ...sizeArgs] = process.argv.slice(2);
if (!program) {
  console.error('usage: node scripts/bench-editor.mjs PATH/TO/qorvi-testhost [EVENTS...]');
  process.exit(2);
}
const sizes = sizeArgs.length > 0 ? sizeArgs.map(Number) : [20, 2000, 10000];
const OUTPUTS = 8;
const OPENS = 3;
const STEPS = 9;

const median = (/** @type {number[]} */ list) => {
  const s = [...list].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? (s[mid] ?? NaN) : ((s[mid - 1] ?? NaN) + (s[mid] ?? NaN)) / 2;
};

const dataDir = await mkdtemp(join(tmpdir(), 'qorvi-bench-'));
// Per size: the saves of one file per open (each open then shows its own
// status line), then the opens.
const fileName = (/** @type {number} */ n, /** @type {number} */ i) => `bench-${n}-${i + 1}.qrv`;
const perSize = (/** @type {number} */ n) =>
  Array.from({ length: OPENS }, (_, i) => ({ path: join(dataDir, fileName(n, i)) }));
const answers = sizes.flatMap((n) => [...perSize(n), ...perSize(n)]);
await writeFile(join(dataDir, 'dialogs.json'), JSON.stringify(answers));
// QORVI_UI_PAGE names a page built by hand (scripts/build.mjs --outdir), served in place of the embedded one.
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

// In the page: waits for the frame after the current work is drawn.
const FRAME = 'new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))';
// In the page: where to press the first `count` clips of a lane of the
// generated show, with the element a press there lands on. Where every clip
// is drawn as its own element, it is pressed at its middle; where the lane
// draws clips merged, each clip's middle is found by its time (the k-th event of a lane
// starts at k × 0.5 s and lasts 0.3 s) on the ruler's length.
const POINTS = `(label, count) => {
  const track = document.querySelector('.timeline-track[aria-label="' + label + ' track"]');
  if (!track) return [];
  if (!track.querySelector('.timeline-merged'))
    return [...track.querySelectorAll('.timeline-clip')].slice(0, count).map((el) => {
      const r = el.getBoundingClientRect();
      return { el, x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
  const marks = [...document.querySelectorAll('.timeline-ruler-mark')];
  const length = parseFloat(marks[marks.length - 1]?.textContent ?? '');
  const r = track.getBoundingClientRect();
  const y = r.top + r.height / 2;
  return Array.from({ length: count }, (_, k) => {
    const x = r.left + ((k * 0.5 + 0.15) / length) * r.width;
    return { el: document.elementFromPoint(x, y) ?? track, x, y };
  });
}`;

try {
  const page = await context.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(address.href);
  await page
    .getByRole('complementary', { name: 'Sidebar' })
    .getByRole('button', { name: /Demo Controller \(Vask\)/ })
    .click();
  await page.locator('.timeline-track[aria-label="Output 1 track"] .timeline-clip').first().waitFor();
  const cdp = await context.newCDPSession(page);

  console.log('events  open ms  select ms  zoom ms  drag ms  key ms  heap MB  document MB  drawn clips  merged clips');
  for (const events of sizes) {
    const doc = generatedShow(events, OUTPUTS, `Bench ${events}`);
    const text = JSON.stringify(doc);
    // Written through the back end's sealing, as the editor's own save does.
    for (let i = 0; i < OPENS; i++) await saveThroughHost(fileName(events, i), text);

    /** @type {number[]} */
    const opens = [];
    for (let i = 0; i < OPENS; i++) {
      await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
      const item = page.getByRole('menuitem', { name: 'Local Filesystem' });
      await item.waitFor();
      opens.push(
        await item.evaluate(
          async (el, [frame, name]) => {
            const line = document.querySelector('[aria-label="Status line"]');
            const t0 = performance.now();
            await new Promise((resolve) => {
              const seen = () => {
                const now = line?.textContent ?? '';
                if (now.startsWith('Loaded show from local file') && now.endsWith(String(name))) {
                  observer.disconnect();
                  resolve(null);
                }
              };
              const observer = new MutationObserver(seen);
              if (line) observer.observe(line, { childList: true, characterData: true, subtree: true });
              /** @type {HTMLElement} */ (el).click();
            });
            await eval(String(frame));
            return performance.now() - t0;
          },
          [FRAME, fileName(events, i)],
        ),
      );
    }

    const drawn = await page.locator('.timeline-clip').count();
    // The clips drawn merged on the lanes' canvases, where a lane has any.
    const merged = await page
      .locator('.timeline-merged')
      .evaluateAll((els) => els.reduce((n, el) => n + Number(el.getAttribute('data-clips') ?? 0), 0));
    const metrics = async () => {
      const { metrics: list } = /** @type {any} */ (await cdp.send('Performance.getMetrics'));
      return Object.fromEntries(list.map((/** @type {any} */ m) => [m.name, m.value]));
    };
    // BENCH_PROFILE=select, drag or zoom prints where that step's time goes:
    // the browser's own durations (script, style, layout), the renderer main
    // thread's trace events that took longest (paint, pre-paint, layerize, hit
    // tests) and the functions that took the most samples.
    const profiled = async (/** @type {string} */ step, /** @type {() => Promise<number[]>} */ run) => {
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
      console.log(`${step} at ${events} events, ${times.length} steps:`);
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
    const select = await profiled('select', () =>
      page.evaluate(
        async ([frame, steps, points]) => {
          const times = [];
          for (const { el, x, y } of (0, eval)(String(points))('Output 4', Number(steps))) {
            const at = { bubbles: true, pointerId: 1, button: 0, isPrimary: true, clientX: x, clientY: y };
            const t0 = performance.now();
            el.dispatchEvent(new PointerEvent('pointerdown', at));
            el.dispatchEvent(new PointerEvent('pointerup', at));
            await eval(String(frame));
            times.push(performance.now() - t0);
          }
          return times;
        },
        [FRAME, STEPS, POINTS],
      ),
    );

    const drag = await profiled('drag', () =>
      page.evaluate(
        async ([frame, steps, points]) => {
          const second = (0, eval)(String(points))('Output 5', 2)[1];
          if (!second) return [];
          const { el, x, y } = second;
          const base = { bubbles: true, pointerId: 2, button: 0, isPrimary: true, clientY: y };
          el.dispatchEvent(new PointerEvent('pointerdown', { ...base, clientX: x }));
          await eval(String(frame));
          const times = [];
          for (let i = 0; i < Number(steps) + 1; i++) {
            const t0 = performance.now();
            window.dispatchEvent(new PointerEvent('pointermove', { ...base, clientX: x + (i % 2 === 0 ? 1 : 0) }));
            await eval(String(frame));
            times.push(performance.now() - t0);
          }
          window.dispatchEvent(new PointerEvent('pointerup', { ...base, clientX: x }));
          await eval(String(frame));
          return times.slice(1);
        },
        [FRAME, STEPS, POINTS],
      ),
    );

    const zoom = await profiled('zoom', () =>
      page.evaluate(
        async ([frame, steps]) => {
          const times = [];
          for (let i = 0; i < Number(steps) + 1; i++) {
            const name = i % 2 === 0 ? 'Zoom in timeline' : 'Zoom out timeline';
            const button = /** @type {HTMLButtonElement | null} */ (
              document.querySelector(`button[aria-label="${name}"]`)
            );
            const t0 = performance.now();
            button?.click();
            await eval(String(frame));
            times.push(performance.now() - t0);
          }
          return times;
        },
        [FRAME, STEPS],
      ),
    );

    const key = await page.evaluate(
      async ([frame, steps]) => {
        const field = /** @type {HTMLInputElement | null} */ (document.querySelector('input[placeholder="Show name"]'));
        if (!field) return [];
        field.focus();
        const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set;
        const times = [];
        for (let i = 0; i < Number(steps); i++) {
          const t0 = performance.now();
          setValue?.call(field, `${field.value}x`);
          field.dispatchEvent(new Event('input', { bubbles: true }));
          await eval(String(frame));
          times.push(performance.now() - t0);
        }
        field.blur();
        return times;
      },
      [FRAME, STEPS],
    );

    await cdp.send('HeapProfiler.collectGarbage');
    const heap = /** @type {{ usedSize: number }} */ (await cdp.send('Runtime.getHeapUsage'));
    const mb = (/** @type {number} */ b) => (b / 1024 / 1024).toFixed(1);
    const ms = (/** @type {number[]} */ t) => median(t).toFixed(1);
    console.log(
      `${String(events).padStart(6)}  ${ms(opens).padStart(7)}  ${ms(select).padStart(9)}  ${ms(zoom).padStart(7)}  ` +
        `${ms(drag).padStart(7)}  ${ms(key).padStart(6)}  ${mb(heap.usedSize).padStart(7)}  ${(text.length / 1024 / 1024).toFixed(2).padStart(11)}  ${String(drawn).padStart(11)}  ${String(merged).padStart(12)}`,
    );
  }
} finally {
  await context.close();
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  await rm(profile, { recursive: true, force: true });
  await rm(dataDir, { recursive: true, force: true });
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
