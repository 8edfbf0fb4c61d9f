// The Show Editor with a show of real size on the demo device, in Chromium
// against qorvi-testhost: generated shows of 5,000 and 10,000 events opened
// from local show files, drawn at the zoom's level of detail (clips too narrow
// to tell apart merged on one canvas per lane, and reached by the pointer's
// time), clips far along the timeline, short events, the footer within the
// window (its controls kept in place by the save state, a lane and the footer
// kept in view by the Trigger Options), and the dialogs' hold on the focus.

import { join } from 'node:path';

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';

import { generatedShow } from '../../scripts/generated-show.mjs';
import { drawnSpanPx } from '../../src/screens/show-editor/rules';
import type { ShowResponse } from '../../src/show/model';
import { clips, demoDeviceSuite, lane, statusLine, timeline } from './demo-page';
import { screenshotPath } from './harness';
import { unsealShowFile } from './show-file';

const FILE = 'big.qrv';
const HUGE_FILE = 'huge.qrv';
const SAVED_FILE = 'huge-edited.qrv';
const OUTPUTS = 8;
const EVENTS = 5000;
const HUGE_EVENTS = 10_000;
// Each output's events are 0.3 s long and 0.5 s apart: 625 per output, 312.5 s.
const LAST_START = ((EVENTS / OUTPUTS - 1) * 500) / 1000;
const LENGTH = LAST_START + 0.3;
const HUGE_LENGTH = ((HUGE_EVENTS / OUTPUTS - 1) * 500) / 1000 + 0.3;

// The files are written through the back end's own save, then opened by the
// tests: the answers of the host's file dialogs in the order the tests ask.
const { open: openDemo, host } = demoDeviceSuite({
  dialogs: [
    { path: FILE },
    { path: FILE },
    { path: FILE },
    { path: FILE },
    { path: HUGE_FILE },
    { path: HUGE_FILE },
    { path: SAVED_FILE },
  ],
});
const saved = new Set<string>();

async function openGeneratedShow(page: Page, file: string, events: number) {
  if (!saved.has(file)) {
    const url = new URL(page.url());
    const res = await fetch(new URL('/ipc', url), {
      method: 'POST',
      headers: { Authorization: `Bearer ${url.searchParams.get('token') ?? ''}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({
        cmd: 'save_show_container_to_disk',
        args: { defaultName: file, contents: JSON.stringify(generatedShow(events, OUTPUTS, 'Big')) },
      }),
    });
    expect(res.status).toBe(200);
    saved.add(file);
  }
  await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
  await page.getByRole('menuitem', { name: 'Local Filesystem' }).click();
  await expect
    .poll(() => statusLine(page).textContent(), { timeout: 15_000 })
    .toBe(`Loaded show from local file: ${file}`);
}
const openBigShow = (page: Page) => openGeneratedShow(page, FILE, EVENTS);

const clipAt = (track: Locator, start: number) => track.locator(`.timeline-clip[data-start="${start}"]`);
const merged = (track: Locator) => track.locator('.timeline-merged');
const mergedCount = async (track: Locator) => Number((await merged(track).getAttribute('data-clips')) ?? 0);

/** The point in the window at `seconds` on a track of a timeline `length` seconds long, the track's row in view. */
async function pointAt(track: Locator, seconds: number, length: number) {
  // The row's label cell stays in view sideways: scrolling it into view moves the timeline up or down only.
  await track.evaluate((el) =>
    el.closest('.timeline-row')?.querySelector('.timeline-label-cell')?.scrollIntoView({ block: 'center' }),
  );
  const box = await track.boundingBox();
  if (!box) throw new Error('track not shown');
  return { x: box.x + (seconds / length) * box.width, y: box.y + box.height / 2 };
}

/** Presses (and releases) the pointer at the middle of the event from `start` lasting 0.3 s. */
async function pressEvent(
  page: Page,
  track: Locator,
  start: number,
  length: number,
  button: 'left' | 'right' = 'left',
) {
  const { x, y } = await pointAt(track, start + 0.15, length);
  await page.mouse.click(x, y, { button });
}

/**
 * A lane's merged-clip canvas: its CSS width, its bitmap's width, the page's
 * pixel ratio, the share of the bitmap painted and how far along it the
 * painted pixels reach.
 */
async function runsCanvas(track: Locator) {
  return merged(track)
    .locator('canvas')
    .evaluate((el: HTMLCanvasElement) => {
      const pixels = el.getContext('2d')?.getImageData(0, 0, el.width, 1).data ?? new Uint8ClampedArray();
      let painted = 0;
      let last = -1;
      for (let x = 0; x < el.width; x++) {
        if ((pixels[x * 4 + 3] ?? 0) === 0) continue;
        painted++;
        last = x;
      }
      return {
        cssWidth: el.getBoundingClientRect().width,
        bitmapWidth: el.width,
        ratio: window.devicePixelRatio,
        painted: painted / el.width,
        reach: (last + 1) / el.width,
      };
    });
}

async function inViewport(page: Page, locator: Locator): Promise<boolean> {
  const box = await locator.boundingBox();
  const size = page.viewportSize();
  return (
    !!box && !!size && box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height
  );
}

// Each case opens and walks a show of thousands of events: on a loaded
// machine that alone can take most of a case's default 30 s.
describe('a show of thousands of events', { timeout: 120_000 }, () => {
  it('opens 5,000 events merged on one canvas per lane, draws only those near the seconds in view, and redraws the canvas for a new pixel ratio', async () => {
    const { page, errors } = await openDemo();
    await openBigShow(page);
    const output1 = lane(page, 'Output 1');
    // Zoomed to fit, every 0.3 s event is under a pixel wide: none is an element, the lane's canvas holds them all.
    expect(await clips(output1).count()).toBe(0);
    expect(await merged(output1).count()).toBe(1);
    expect(await mergedCount(output1)).toBe(EVENTS / OUTPUTS);
    for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    expect(await page.locator('.zoom-percent').textContent()).toBe('400%');
    // At 400 % a quarter of the timeline is in view: the far end is not drawn.
    const drawn = await mergedCount(output1);
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(EVENTS / OUTPUTS);
    expect(await clips(output1).count()).toBe(0);
    // The first event is there under the pointer: pressed, it is drawn as its own clip.
    await pressEvent(page, output1, 0, LENGTH);
    expect(await clipAt(output1, 0).getAttribute('aria-label')).toBe('Output 1 event 0.3s at 0s');
    expect(await clipAt(output1, LAST_START).count()).toBe(0);

    // The window moves to a screen of twice the pixel density, then to one of three times: each time the
    // canvas gets a bitmap as wide as the device pixels it now covers, and the runs are drawn across all of
    // it, with no zoom step to redraw it.
    const before = await runsCanvas(output1);
    expect(before.ratio).toBe(1);
    expect(before.bitmapWidth).toBeGreaterThanOrEqual(before.cssWidth);
    expect(before.bitmapWidth, 'a ratio of 2 needs a wider bitmap').toBeLessThan(before.cssWidth * 2);
    expect(before.painted).toBeGreaterThan(0.3);
    expect(before.reach).toBeGreaterThan(0.99);
    const viewport = page.viewportSize();
    if (!viewport) throw new Error('the page has no viewport');
    const cdp = await page.context().newCDPSession(page);
    for (const ratio of [2, 3]) {
      // This Chromium looks at the page's media queries again on a new size, not on a new ratio alone: the
      // window grows by a pixel of height as it moves, which changes no lane's width or height here.
      await cdp.send('Emulation.setDeviceMetricsOverride', {
        width: viewport.width,
        height: viewport.height + ratio,
        deviceScaleFactor: ratio,
        mobile: false,
      });
      await expect
        .poll(() => page.evaluate(() => window.devicePixelRatio), {
          timeout: 15_000,
          message: `the page never took the pixel ratio of ${ratio}`,
        })
        .toBe(ratio);
      await expect
        .poll(
          async () => {
            const now = await runsCanvas(output1);
            return now.bitmapWidth >= now.cssWidth * ratio;
          },
          { timeout: 15_000, message: `the canvas's bitmap never grew to its CSS width × ${ratio}` },
        )
        .toBe(true);
      const after = await runsCanvas(output1);
      expect(after.cssWidth).toBeCloseTo(before.cssWidth);
      expect(after.painted).toBeGreaterThan(0.3);
      expect(after.reach).toBeGreaterThan(0.99);
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it('selects a clip far along the timeline after scrolling to it', async () => {
    const { page } = await openDemo();
    await openBigShow(page);
    for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    // The lanes scroll sideways under the ruler, which follows them.
    await timeline(page)
      .locator('.timeline-scroll')
      .evaluate((el) => el.scrollTo({ left: el.scrollWidth }));
    const output6 = lane(page, 'Output 6');
    await expect.poll(() => mergedCount(output6)).toBeGreaterThan(0);
    await pressEvent(page, output6, LAST_START, LENGTH);
    const far = clipAt(output6, LAST_START);
    await far.waitFor();
    expect(await far.getAttribute('aria-pressed')).toBe('true');
    expect(await far.getAttribute('class')).toContain('selected');
    // The one clip selected, and the only one of the lanes drawn as an element.
    expect(await page.locator('.timeline-clip.selected').count()).toBe(1);
    expect(await timeline(page).locator('.timeline-clip').count()).toBe(1);
    await page.close();
  });

  it('draws a selected 0.3 s event at least 2 px wide, where the merged runs have it, at every zoom level and drags it', async () => {
    const { page } = await openDemo();
    await openBigShow(page);
    const output2 = lane(page, 'Output 2');
    const first = clipAt(output2, 0);
    const zoomOut = page.getByRole('button', { name: 'Zoom out timeline' });
    while (await zoomOut.isEnabled()) await zoomOut.click();
    await pressEvent(page, output2, 0, LENGTH);
    const zoomIn = page.getByRole('button', { name: 'Zoom in timeline' });
    for (;;) {
      const box = await first.boundingBox();
      const track = await output2.boundingBox();
      if (!box || !track) throw new Error('the clip or its track is not drawn');
      expect(box.width).toBeGreaterThanOrEqual(2);
      // Laid out by the browser exactly where the merged runs and the pointer's hit test place it.
      const span = drawnSpanPx(0, 0.3, track.width / LENGTH);
      expect(box.x - track.x).toBeCloseTo(span.left, 0);
      expect(box.width).toBeCloseTo(span.right - span.left, 0);
      expect(await first.getAttribute('data-duration')).toBe('0.3');
      if (!(await zoomIn.isEnabled())) break;
      await zoomIn.click();
    }
    // A drag to the right stops where the next event starts: 0.2 s later.
    const box = await first.boundingBox();
    if (!box) throw new Error('the clip is not drawn');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    expect(await first.getAttribute('class')).toContain('dragging');
    await page.mouse.move(box.x + box.width / 2 + 200, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const moved = clipAt(output2, 0.2);
    await moved.waitFor();
    expect(await moved.getAttribute('data-duration')).toBe('0.3');
    await moved.dblclick();
    const dialog = page.getByRole('dialog', { name: 'Edit Output' });
    await dialog.waitFor();
    expect(await dialog.getByRole('spinbutton', { name: 'Start (seconds)' }).inputValue()).toBe('0.2');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('selects, drags and deletes an event inside a merged run of 10,000 events, and saves what it did', async () => {
    const { page, errors } = await openDemo();
    await openGeneratedShow(page, HUGE_FILE, HUGE_EVENTS);
    const output3 = lane(page, 'Output 3');
    const perLane = HUGE_EVENTS / OUTPUTS;
    expect(await clips(output3).count()).toBe(0);
    expect(await mergedCount(output3)).toBe(perLane);
    expect(Number(await merged(output3).getAttribute('data-runs'))).toBeLessThan(perLane / 10);

    // The 101st event of Output 3 (e802, 50 s to 50.3 s), among its neighbours in one merged run.
    await pressEvent(page, output3, 50, HUGE_LENGTH);
    const clip = clipAt(output3, 50);
    await clip.waitFor();
    expect(await clip.getAttribute('aria-label')).toBe('Output 3 event 0.3s at 50s');
    expect(await clip.getAttribute('aria-pressed')).toBe('true');
    expect((await clip.boundingBox())?.width).toBeGreaterThanOrEqual(2);
    expect(await clips(output3).count()).toBe(1);

    // Dragged right from inside the run, it stops 0.2 s on, where the next event starts.
    const { x, y } = await pointAt(output3, 50.15, HUGE_LENGTH);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 150, y, { steps: 4 });
    await page.mouse.up();
    const moved = clipAt(output3, 50.2);
    await moved.waitFor();
    expect(await moved.getAttribute('class')).toContain('selected');

    // Deleted from its menu; the lane has one event fewer and no clip left drawn as an element.
    await moved.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete event' }).click();
    await expect.poll(() => clips(output3).count()).toBe(0);
    expect(await mergedCount(output3)).toBe(perLane - 1);

    // The next event, pressed at its time, is the one selected.
    await pressEvent(page, output3, 50.5, HUGE_LENGTH);
    expect(await clipAt(output3, 50.5).getAttribute('aria-pressed')).toBe('true');

    await page.getByRole('button', { name: 'Save Trigger As ▾' }).click();
    await page.getByRole('menuitem', { name: 'Local Filesystem' }).click();
    const path = join(host().dir, SAVED_FILE);
    await expect.poll(() => statusLine(page).textContent(), { timeout: 15_000 }).toBe(`Saved show to: ${path}`);
    const doc = JSON.parse(await unsealShowFile(path)) as ShowResponse;
    const outputs = doc.shows[0]?.outputs ?? [];
    const events = (id: string) => outputs.find((o) => o.outputId === id)?.activationSequences ?? [];
    expect(events('output3')).toHaveLength(perLane - 1);
    expect(events('output3').some((s) => s.id === 'e802')).toBe(false);
    expect(events('output3').filter((s) => s.start >= 49.5 && s.start <= 50.5)).toEqual([
      { id: 'e794', start: 49.5, duration: 0.3 },
      { id: 'e810', start: 50.5, duration: 0.3 },
    ]);
    for (const id of ['output1', 'output2', 'output4', 'output8']) expect(events(id)).toHaveLength(perLane);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the footer within the window', () => {
  it.each([
    [1280, 800],
    [1100, 720],
  ])('keeps Play, Record, Send to Device and Zoom in view at %dx%d without scrolling', async (width, height) => {
    const { page } = await openDemo();
    await page.setViewportSize({ width, height });
    for (const control of [
      page.getByRole('button', { name: '▶ Play' }),
      page.getByRole('button', { name: '● Record' }),
      page.getByRole('button', { name: 'Send to Device' }),
      page.getByRole('group', { name: 'Timeline zoom controls' }),
    ]) {
      expect(await inViewport(page, control)).toBe(true);
    }
    expect(await page.getByRole('main', { name: 'Content' }).evaluate((m) => m.scrollTop)).toBe(0);
    await page.close();
  });

  it.each([
    [1280, 800],
    [1100, 720],
  ])(
    'keeps the save state, Play, Stop, Record and Zoom where they are as it turns unsaved at %dx%d',
    async (width, height) => {
      const { page, errors } = await openDemo();
      await page.setViewportSize({ width, height });
      const controls = [
        page.getByRole('status', { name: 'Save state' }),
        page.getByRole('button', { name: '▶ Play' }),
        page.getByRole('button', { name: '■ Stop' }),
        page.getByRole('button', { name: '● Record' }),
        page.getByRole('group', { name: 'Timeline zoom controls' }),
      ];
      const boxes = () => Promise.all(controls.map((c) => c.boundingBox()));
      expect(await controls[0]?.textContent()).toBe('Saved');
      const saved = await boxes();
      const name = page.getByPlaceholder('Show name');
      await name.fill('Renamed');
      await name.press('Tab');
      await expect.poll(() => controls[0]?.textContent()).toBe('Unsaved changes');
      expect(await boxes()).toEqual(saved);
      expect(errors).toEqual([]);
      await page.close();
    },
  );
  it.each([
    [1280, 800],
    [1100, 720],
  ])(
    'keeps a lane over the footer and Send to Device, Save Trigger As and Play in view with Trigger Options open at %dx%d',
    async (width, height) => {
      const { page, errors } = await openDemo();
      await page.setViewportSize({ width, height });
      const footer = page.locator('.timeline-footer');
      const lanesInView = async () => {
        const bottom = (await footer.boundingBox())?.y ?? 0;
        const tracks = await timeline(page)
          .locator('.timeline-track')
          .evaluateAll((els) =>
            els.map((e) => e.getBoundingClientRect()).map((r) => ({ top: r.top, bottom: r.bottom })),
          );
        return tracks.filter((t) => t.top >= 0 && t.bottom <= bottom).length;
      };
      const check = async (state: string) => {
        expect(await lanesInView(), `a lane over the footer, ${state}`).toBeGreaterThanOrEqual(1);
        for (const control of [
          page.getByRole('button', { name: 'Send to Device' }),
          page.getByRole('button', { name: 'Save Trigger As ▾' }),
          page.getByRole('button', { name: '▶ Play' }),
        ]) {
          expect(await inViewport(page, control), `${await control.textContent()}, ${state}`).toBe(true);
        }
        expect(await page.getByRole('main', { name: 'Content' }).evaluate((m) => m.scrollTop)).toBe(0);
      };
      await page.getByRole('button', { name: '▸ Trigger Options' }).click();
      await check('the options open');
      await page.getByRole('combobox', { name: /^Trigger/ }).selectOption('scheduled');
      await page.getByLabel('Date & Time').waitFor();
      await check('a scheduled show');
      const interruptible = page.getByRole('switch', { name: 'Interruptible' });
      await interruptible.click();
      await page.getByText('Interrupt inputs').waitFor();
      await check('interruptible');
      await interruptible.click();
      await page.getByRole('switch', { name: 'Post-delay cooldown' }).click();
      await page.getByRole('spinbutton', { name: 'Post-delay', exact: true }).waitFor();
      await check('with a post-delay');
      await page.screenshot({ path: screenshotPath(`trigger-options-${width}.png`) });
      expect(errors).toEqual([]);
      await page.close();
    },
  );
});

/** Opens a dialog by `openIt`; checks it takes the focus, keeps Tab and Shift+Tab inside, closes on Escape and gives the focus back. */
async function checkDialogFocus(page: Page, opener: Locator, name: string, openIt: () => Promise<void>) {
  await opener.focus();
  await openIt();
  const dialog = page.getByRole('dialog', { name });
  await dialog.waitFor();
  const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
  expect(await inside()).toBe(true);
  for (const key of [
    'Tab',
    'Tab',
    'Tab',
    'Tab',
    'Tab',
    'Tab',
    'Shift+Tab',
    'Shift+Tab',
    'Shift+Tab',
    'Shift+Tab',
    'Shift+Tab',
    'Shift+Tab',
    'Shift+Tab',
  ]) {
    await page.keyboard.press(key);
    expect(await inside(), `${name} after ${key}`).toBe(true);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  expect(await opener.evaluate((el) => el === document.activeElement), `focus back from ${name}`).toBe(true);
}

describe('the dialogs', () => {
  it('each take the focus, keep Tab inside, close on Escape and give the focus back', async () => {
    const { page } = await openDemo();
    const nameButton = page.getByRole('button', { name: 'Edit output name for Output 1' });
    await checkDialogFocus(page, nameButton, 'Edit output name', () => page.keyboard.press('Enter'));

    const clip = lane(page, 'Output 1').locator('.timeline-clip').first();
    await checkDialogFocus(page, clip, 'Edit Output', () => clip.dblclick());

    const record = page.getByRole('button', { name: '● Record' });
    await checkDialogFocus(page, record, 'Press any key to begin', () => record.dispatchEvent('click'));

    const openMenu = page.getByRole('button', { name: 'Open Trigger From ▾' });
    await checkDialogFocus(page, openMenu, 'Device Library', async () => {
      await openMenu.click();
      await page.getByRole('menuitem', { name: 'From Device Library' }).click();
    });

    const saveMenu = page.getByRole('button', { name: 'Save Trigger As ▾' });
    await checkDialogFocus(page, saveMenu, 'Save to Device Library', async () => {
      await saveMenu.click();
      await page.getByRole('menuitem', { name: 'To Device Library' }).click();
    });
    await page.close();
  });
});
