// The Show Editor with a show of real size on the demo device, in Chromium
// against qorvi-testhost: a generated 5,000-event show opened from a local
// show file, clips far along the timeline, short events, the footer within
// the window, and the dialogs' hold on the focus.

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';

import { generatedShow } from '../../scripts/generated-show.mjs';
import { clips, demoDeviceSuite, lane, statusLine, timeline } from './demo-page';

const FILE = 'big.qrv';
const OUTPUTS = 8;
const EVENTS = 5000;
// Each output's events are 0.3 s long and 0.5 s apart: 625 per output, 312.5 s.
const LAST_START = ((EVENTS / OUTPUTS - 1) * 500) / 1000;

// The file is written once through the back end's own save, then opened by each test.
const { open: openDemo } = demoDeviceSuite({
  dialogs: [{ path: FILE }, ...Array.from({ length: 8 }, () => ({ path: FILE }))],
});
let saved = false;

async function openBigShow(page: Page) {
  if (!saved) {
    const url = new URL(page.url());
    const res = await fetch(new URL('/ipc', url), {
      method: 'POST',
      headers: { Authorization: `Bearer ${url.searchParams.get('token') ?? ''}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({
        cmd: 'save_show_container_to_disk',
        args: { defaultName: FILE, contents: JSON.stringify(generatedShow(EVENTS, OUTPUTS, 'Big')) },
      }),
    });
    expect(res.status).toBe(200);
    saved = true;
  }
  await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
  await page.getByRole('menuitem', { name: 'Local Filesystem' }).click();
  await expect
    .poll(() => statusLine(page).textContent(), { timeout: 15_000 })
    .toBe(`Loaded show from local file: ${FILE}`);
}

const clipAt = (track: Locator, start: number) => track.locator(`.timeline-clip[data-start="${start}"]`);

async function inViewport(page: Page, locator: Locator): Promise<boolean> {
  const box = await locator.boundingBox();
  const size = page.viewportSize();
  return (
    !!box && !!size && box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height
  );
}

describe('a show of thousands of events', () => {
  it('opens 5,000 events and draws only the clips near the seconds in view', async () => {
    const { page, errors } = await openDemo();
    await openBigShow(page);
    const output1 = lane(page, 'Output 1');
    await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    expect(await page.locator('.zoom-percent').textContent()).toBe('400%');
    // At 400 % a quarter of the timeline is in view: the far end is not drawn.
    const drawn = await clips(output1).count();
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(EVENTS / OUTPUTS);
    expect(await clipAt(output1, 0).getAttribute('aria-label')).toBe('Output 1 event 0.3s at 0s');
    expect(await clipAt(output1, LAST_START).count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('selects a clip far along the timeline after scrolling to it', async () => {
    const { page } = await openDemo();
    await openBigShow(page);
    for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Zoom in timeline' }).click();
    const region = timeline(page);
    await region.evaluate((el) => el.scrollTo({ left: el.scrollWidth }));
    const far = clipAt(lane(page, 'Output 6'), LAST_START);
    await far.waitFor();
    await far.click();
    expect(await far.getAttribute('aria-pressed')).toBe('true');
    expect(await far.getAttribute('class')).toContain('selected');
    // The one clip selected: the first clip of the lane, scrolled away, is not drawn as selected.
    expect(await page.locator('.timeline-clip.selected').count()).toBe(1);
    await page.close();
  });

  it('draws a 0.3 s event at least 2 px wide at every zoom level and drags it', async () => {
    const { page } = await openDemo();
    await openBigShow(page);
    const output2 = lane(page, 'Output 2');
    const first = clipAt(output2, 0);
    const zoomOut = page.getByRole('button', { name: 'Zoom out timeline' });
    while (await zoomOut.isEnabled()) await zoomOut.click();
    const zoomIn = page.getByRole('button', { name: 'Zoom in timeline' });
    for (;;) {
      const box = await first.boundingBox();
      expect(box?.width).toBeGreaterThanOrEqual(2);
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
