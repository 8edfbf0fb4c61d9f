// The pieces the demo device's browser tests share: one test host without a
// fleet and one Chromium per file, a page opened on the demo device's Show
// Editor, and locators of the timeline.

import type { Locator, Page } from 'playwright-core';

import { hostSuite, type TestHostOptions } from './harness';

/**
 * Starts the host (with `options`) and the browser for the file; `open()` gives
 * a page on the demo device's Show Editor, `host()` the running host.
 */
export function demoDeviceSuite(options: TestHostOptions = {}) {
  const suite = hostSuite(options);

  async function open(): Promise<{ page: Page; errors: string[] }> {
    const page = await suite.browser.context.newPage();
    // A missing control fails with its locator, well inside the test's time.
    page.setDefaultTimeout(8000);
    page.setDefaultNavigationTimeout(30_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(suite.url.href);
    await page
      .getByRole('complementary', { name: 'Sidebar' })
      .getByRole('button', { name: /Demo Controller \(Vask\)/ })
      .click();
    await lane(page, 'Output 1').locator('.timeline-clip').first().waitFor();
    return { page, errors };
  }

  return { open, host: () => suite.host };
}

export const timeline = (page: Page) => page.getByRole('region', { name: 'Timeline', exact: true });
export const lane = (page: Page, label: string) =>
  timeline(page).locator(`.timeline-track[aria-label="${label} track"]`);
export const clips = (track: Locator) => track.locator('.timeline-clip');
/** How many events a track draws: its clips drawn as elements and those drawn merged on its canvas. */
export const drawnEvents = async (track: Locator): Promise<number> =>
  (await clips(track).count()) +
  (await track
    .locator('.timeline-merged')
    .evaluateAll((els) => els.reduce((n, e) => n + Number(e.getAttribute('data-clips') ?? 0), 0)));
/** Each clip of a track as [start, duration] in seconds. */
export const clipTimes = async (track: Locator): Promise<Array<[number, number]>> =>
  clips(track).evaluateAll((els) =>
    els.map((e) => [Number(e.getAttribute('data-start')), Number(e.getAttribute('data-duration'))] as [number, number]),
  );
export const pill = (page: Page) => page.getByRole('status', { name: 'Save state' });
export const statusLine = (page: Page) => page.getByRole('status', { name: 'Status line' });

/** Double-clicks a track at a time in seconds on a timeline of `length` seconds. */
export async function doubleClickAt(track: Locator, seconds: number, length: number) {
  const box = await track.boundingBox();
  if (!box) throw new Error('track not shown');
  await track.dblclick({ position: { x: (seconds / length) * box.width, y: box.height / 2 } });
}
