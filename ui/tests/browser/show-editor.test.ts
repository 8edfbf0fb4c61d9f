// The Show Editor in Chromium against qorvi-testhost without a fleet, on the
// built-in demo device: its trigger files on the timeline, editing by pointer,
// keyboard and dialogs, zoom, DMX fixtures, Play and recording on the page's
// clock.

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';

import {
  clipTimes,
  clips,
  demoDeviceSuite,
  drawnEvents,
  doubleClickAt,
  lane,
  pill,
  statusLine,
  timeline,
} from './demo-page';
import { answerDialogs, screenshotPath } from './harness';

const { open: openDemo } = demoDeviceSuite();

describe('the demo device on the timeline', () => {
  it('opens from the sidebar with its two trigger tabs, eight outputs, trigger audio and the 16 s ruler', async () => {
    const { page, errors } = await openDemo();
    const tabs = page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab');
    expect(await tabs.allTextContents()).toEqual(['Trigger1', 'Trigger2', 'Ambient Audio']);
    const labels = await page
      .getByRole('region', { name: 'Timeline', exact: true })
      .locator('.timeline-row:not(.timeline-ruler) .timeline-label-cell')
      .evaluateAll((els) => els.map((e) => (e.querySelector('.lane-name, strong') as HTMLElement).textContent));
    expect(labels).toEqual([...Array.from({ length: 8 }, (_, k) => `Output ${k + 1}`), 'Trigger Audio']);
    const ruler = await timeline(page).locator('.timeline-ruler-mark').allTextContents();
    expect(ruler).toEqual(['0.0s', '2.7s', '5.3s', '8.0s', '10.7s', '13.3s', '16.0s']);
    expect(await pill(page).textContent()).toBe('Saved');
    await page.screenshot({ path: screenshotPath('show-editor.png') });
    expect(errors).toEqual([]);
    await page.close();
  });

  it('adds a 1 s clip by double-click, refuses an overlapping one, and marks the document unsaved', async () => {
    const { page } = await openDemo();
    const output1 = lane(page, 'Output 1');
    await doubleClickAt(output1, 9, 16);
    const added = (await clipTimes(output1)).find(([start]) => Math.abs(start - 9) < 0.05);
    expect(added?.[1]).toBe(1);
    expect(await pill(page).textContent()).toBe('Unsaved changes');

    // Output 1 has 6–6.6: a second at 5.5 s would overlap it.
    await doubleClickAt(output1, 5.5, 16);
    expect(await statusLine(page).textContent()).toBe('Cannot add an overlapping event on Output 1.');
    expect(await clips(output1).count()).toBe(4);
    await page.close();
  });

  it('moves a clip by mouse drag, resizes it by a handle, and deletes it from the context menu', async () => {
    const { page } = await openDemo();
    const output1 = lane(page, 'Output 1');
    const box = await output1.boundingBox();
    if (!box) throw new Error('no track');
    const perSecond = box.width / 16;
    // The 6 s clip moves 2 s to the right.
    const clip = clips(output1).nth(1);
    const c = await clip.boundingBox();
    if (!c) throw new Error('no clip');
    await page.mouse.move(c.x + c.width / 2, c.y + c.height / 2);
    await page.mouse.down();
    await page.mouse.move(c.x + c.width / 2 + perSecond, c.y + c.height / 2, { steps: 4 });
    await page.mouse.move(c.x + c.width / 2 + 2 * perSecond, c.y + c.height / 2, { steps: 4 });
    await page.mouse.up();
    const [, moved] = await clipTimes(output1);
    expect(moved?.[0]).toBeCloseTo(8, 1);
    expect(moved?.[1]).toBe(0.6);

    // Its end handle stretches it by 1 s.
    const end = clips(output1).nth(1).getByRole('button', { name: 'Resize end for Output 1' });
    const h = await end.boundingBox();
    if (!h) throw new Error('no handle');
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(h.x + h.width / 2 + perSecond, h.y + h.height / 2, { steps: 4 });
    await page.mouse.up();
    const [, resized] = await clipTimes(output1);
    expect(resized?.[0]).toBe(moved?.[0]);
    expect(resized?.[1]).toBeCloseTo(1.6, 1);

    await clips(output1).nth(1).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete event' }).click();
    expect((await clipTimes(output1)).map(([s]) => s)).toEqual([0.5, 13]);
    expect(await page.getByRole('menu', { name: 'Event menu' }).count()).toBe(0);
    await page.close();
  });

  it('checks the event dialog and fits an event between its neighbours', async () => {
    const { page } = await openDemo();
    const output1 = lane(page, 'Output 1');
    await clips(output1).first().dblclick();
    const dialog = page.getByRole('dialog', { name: 'Edit Output' });
    const start = dialog.getByLabel('Start (seconds)');
    const duration = dialog.getByLabel('Duration (seconds)');
    expect(await start.inputValue()).toBe('0.5');
    expect(await duration.inputValue()).toBe('1.2');

    await start.fill('-1');
    await dialog.getByRole('button', { name: 'Save event' }).click();
    expect(await dialog.getByRole('alert').textContent()).toBe('Start time must be 0 or greater.');
    await start.fill('4');
    await duration.fill('0.2');
    await dialog.getByRole('button', { name: 'Save event' }).click();
    expect(await dialog.getByRole('alert').textContent()).toBe('Duration must be at least 0.25s.');

    // The next clip starts at 6 s: 4 s + 3 s shortens to 2 s.
    await duration.fill('3');
    await dialog.getByRole('button', { name: 'Save event' }).click();
    expect(await dialog.count()).toBe(0);
    expect(await clipTimes(output1)).toEqual([
      [4, 2],
      [6, 0.6],
      [13, 2],
    ]);
    expect(await statusLine(page).textContent()).toBe('Adjusted the event to fit between adjacent events.');
    await page.close();
  });

  it('renames an output through its dialog', async () => {
    const { page } = await openDemo();
    await page.getByRole('button', { name: 'Edit output name for Output 1' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit output name' });
    expect(await dialog.getByLabel('Output ID').inputValue()).toBe('output-1');
    await dialog.getByLabel('Name').fill('   ');
    await dialog.getByRole('button', { name: 'Save name' }).click();
    expect(await dialog.getByRole('alert').textContent()).toBe('Output name is required.');
    await dialog.getByLabel('Name').fill('Fog');
    await dialog.getByLabel('Name').press('Enter');
    expect(await dialog.count()).toBe(0);
    expect(await statusLine(page).textContent()).toBe('Renamed Output 1 to Fog in the show editor. Save to persist.');
    expect(await page.getByRole('button', { name: 'Edit output name for Fog' }).textContent()).toBe('Fog');
    await page.close();
  });

  it('zooms from 100 % by 125 % and stops at both ends', async () => {
    const { page } = await openDemo();
    const zoom = page.getByRole('group', { name: 'Timeline zoom controls' });
    const percent = zoom.locator('.zoom-percent');
    const zoomIn = zoom.getByRole('button', { name: 'Zoom in timeline' });
    const zoomOut = zoom.getByRole('button', { name: 'Zoom out timeline' });
    expect(await percent.textContent()).toBe('100%');
    await zoomIn.click();
    expect(await percent.textContent()).toBe('125%');
    for (let i = 0; i < 4; i++) await zoomIn.click();
    expect(await percent.textContent()).toBe('400%');
    expect(await zoomIn.isDisabled()).toBe(true);
    for (let i = 0; i < 7; i++) await zoomOut.click();
    expect(await percent.textContent()).toBe('50%');
    expect(await zoomOut.isDisabled()).toBe(true);
    await page.close();
  });

  it('adds a DMX fixture, generates lightning on it and removes it', async () => {
    const { page } = await openDemo();
    await page.getByRole('button', { name: /DMX Fixtures/ }).click();
    await page.getByLabel('DMX address').fill('12');
    await page.getByRole('button', { name: 'Add Fixture' }).click();
    expect(await page.getByText('Fixture 12 (12)').count()).toBe(1);
    expect(await page.getByLabel('DMX address').inputValue()).toBe('');
    await page.getByRole('button', { name: '⚡ Generate Lightning' }).click();
    const dmx = page.getByRole('region', { name: 'DMX Timeline' });
    const red = dmx.locator('.timeline-track[aria-label="Red track"]');
    // The flashes are short: those too narrow to tell apart are drawn merged, and counted with the clips.
    expect(await drawnEvents(red)).toBeGreaterThan(0);
    expect(await drawnEvents(dmx.locator('.timeline-track[aria-label="Green track"]'))).toBe(await drawnEvents(red));
    await page.getByRole('button', { name: 'Remove fixture Fixture 12' }).click();
    expect(await page.getByText('Fixture 12 (12)').count()).toBe(0);
    expect(await dmx.count()).toBe(0);
    await page.close();
  });

  it('asks before a tab switch drops an added clip, switches only when told to, and clears every trigger', async () => {
    const { page } = await openDemo();
    const output1 = lane(page, 'Output 1');
    await doubleClickAt(output1, 9, 16);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    const edited = await clipTimes(output1);
    expect(edited).toHaveLength(4);
    // Declined, then accepted.
    const asked = answerDialogs(page, [false, true]);
    const trigger1 = page.getByRole('tab', { name: 'Trigger1' });
    const trigger2 = page.getByRole('tab', { name: 'Trigger2' });

    // Declined: the clip, the pill and the tab stay.
    await trigger2.click();
    expect(asked).toEqual(['confirm: Discard the changes to trigger1.json?']);
    expect(await clipTimes(output1)).toEqual(edited);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    expect(await trigger1.getAttribute('aria-selected')).toBe('true');

    // Accepted: the other file opens as it was loaded.
    await trigger2.click();
    expect(asked).toHaveLength(2);
    await expect.poll(() => clipTimes(output1)).toEqual([[0, 0.4]]);
    expect(await trigger2.getAttribute('aria-selected')).toBe('true');
    expect(await pill(page).textContent()).toBe('Saved');

    // Nothing unsaved: back to the first file without a question, the added clip gone.
    await trigger1.click();
    await expect.poll(() => clipTimes(output1)).toHaveLength(3);
    expect(asked).toHaveLength(2);
    expect(await clipTimes(output1)).toEqual([
      [0.5, 1.2],
      [6, 0.6],
      [13, 2],
    ]);
    expect(await pill(page).textContent()).toBe('Saved');

    await page.getByRole('button', { name: 'Clear Triggers' }).click();
    expect(await timeline(page).locator('.timeline-clip').count()).toBe(0);
    expect(await statusLine(page).textContent()).toBe('Cleared all trigger sequences.');
    await page.close();
  });
});

// The page clock belongs to the whole browser context, so one page runs both
// transport checks, last in the file.
describe('the workspace in a small window', () => {
  const workspaceTab = (page: Page, name: string) =>
    page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name, exact: true });
  const box = async (locator: Locator) => {
    const b = await locator.boundingBox();
    if (!b) throw new Error(`${locator} is not drawn`);
    return b;
  };

  it.each([
    [1280, 800],
    [1100, 720],
  ])(
    'keeps the status line in the window under the editor, after Turn ON in Manual Testing, and the tab bar on one row at %dx%d',
    async (width, height) => {
      const { page, errors } = await openDemo();
      await page.setViewportSize({ width, height });
      const status = await box(statusLine(page));
      expect(status.y + status.height, 'the status line in the window').toBeLessThanOrEqual(height);
      // Under the editor's footer, covering none of it.
      const footer = await box(page.locator('.timeline-footer'));
      expect(footer.y + footer.height).toBeLessThanOrEqual(status.y);
      // Every tab, About and Reboot on one row.
      const tops = await page
        .getByRole('navigation', { name: 'Workspace tabs' })
        .locator('button')
        .evaluateAll((els) => els.map((e) => [e.textContent, Math.round(e.getBoundingClientRect().top)]));
      expect(tops.map(([name]) => name)).toEqual([
        'Show Editor',
        'Manual Testing',
        'Demo Device',
        'WiFi Settings',
        'Storage',
        'About',
        'Reboot',
      ]);
      expect(new Set(tops.map(([, top]) => top)).size, JSON.stringify(tops)).toBe(1);

      await workspaceTab(page, 'Manual Testing').click();
      await page.getByRole('button', { name: 'Turn ON Output 1' }).click();
      await expect.poll(() => statusLine(page).textContent()).toBe('Output 1 ON.');
      const after = await box(statusLine(page));
      expect(after.y + after.height, 'the status line in the window').toBeLessThanOrEqual(height);
      expect(errors).toEqual([]);
      await page.close();
    },
  );

  it('shows at least three lanes over the footer at 1100x720 once the form above the timeline has scrolled away', async () => {
    const { page, errors } = await openDemo();
    await page.setViewportSize({ width: 1100, height: 720 });
    const content = page.getByRole('main', { name: 'Content' });
    await content.evaluate((main) => {
      const region = main.querySelector('.timeline-scroll');
      if (region) main.scrollTop += region.getBoundingClientRect().top - main.getBoundingClientRect().top;
    });
    const footer = await box(page.locator('.timeline-footer'));
    const status = await box(statusLine(page));
    expect(status.y + status.height).toBeLessThanOrEqual(720);
    const tracks = await timeline(page)
      .locator('.timeline-track')
      .evaluateAll((els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          return { name: e.getAttribute('aria-label'), top: r.top, bottom: r.bottom };
        }),
      );
    const seen = tracks.filter((t) => t.top >= 0 && t.bottom <= footer.y).map((t) => t.name);
    expect(seen.length, JSON.stringify(tracks)).toBeGreaterThanOrEqual(3);
    expect(seen.slice(0, 3)).toEqual(['Output 1 track', 'Output 2 track', 'Output 3 track']);
    await page.screenshot({ path: screenshotPath('show-editor-1100-scrolled.png') });
    expect(errors).toEqual([]);
    await page.close();
  });

  it('keeps the ruler in view over the lanes at 1100x720 once all 8 lanes are in view, and scrolled to the end', async () => {
    const { page, errors } = await openDemo();
    await page.setViewportSize({ width: 1100, height: 720 });
    const content = page.getByRole('main', { name: 'Content' });
    const ruler = timeline(page).locator('.timeline-ruler');
    const tracks = Array.from({ length: 8 }, (_, k) => lane(page, `Output ${k + 1}`));
    // Output 1's row brought to the top of the content, as the focus moving into it would.
    await tracks[0]?.evaluate((el) => el.closest('.timeline-row')?.scrollIntoView({ block: 'start' }));
    const shown = await box(content);
    const footer = await box(page.locator('.timeline-footer'));
    const top = await box(ruler);
    expect(top.y, 'the ruler within the content in view').toBeGreaterThanOrEqual(shown.y);
    expect(top.y + top.height).toBeLessThanOrEqual(720);
    for (const [k, track] of tracks.entries()) {
      const b = await box(track);
      expect(b.y, `Output ${k + 1} under the ruler`).toBeGreaterThanOrEqual(top.y + top.height);
      expect(b.y + b.height, `Output ${k + 1} over the footer`).toBeLessThanOrEqual(footer.y);
    }
    await page.screenshot({ path: screenshotPath('show-editor-1100-ruler.png') });

    // Scrolled as far as the content goes, the lanes pass under the ruler, which stays at the top.
    await content.evaluate((main) => main.scrollTo({ top: main.scrollHeight }));
    expect(await content.evaluate((main) => main.scrollTop)).toBeGreaterThan(0);
    const end = await box(ruler);
    expect(end.y, 'the ruler where it was').toBeCloseTo(top.y, 0);
    const onTop = await page.evaluate(
      ([x, y]) => !!document.elementFromPoint(x as number, y as number)?.closest('.timeline-ruler'),
      [end.x + end.width / 2, end.y + end.height / 2],
    );
    expect(onTop, 'the ruler drawn over the lanes').toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });

  it.each([
    [1280, 800],
    [1100, 720],
  ])(
    'shows a clip label only where it fits whole in its clip, at every zoom level, at %dx%d',
    async (width, height) => {
      const { page, errors } = await openDemo();
      await page.setViewportSize({ width, height });
      const zoom = page.getByRole('group', { name: 'Timeline zoom controls' });
      const zoomIn = zoom.getByRole('button', { name: 'Zoom in timeline' });
      const zoomOut = zoom.getByRole('button', { name: 'Zoom out timeline' });
      /** Each clip drawn with a label: its name, its duration and whether the label lies wholly inside it. */
      const labelled = () =>
        timeline(page)
          .locator('.timeline-clip')
          .evaluateAll((els) =>
            els.flatMap((clip) => {
              const label = clip.querySelector('.timeline-clip-label');
              if (!label) return [];
              const c = clip.getBoundingClientRect();
              const l = label.getBoundingClientRect();
              const inside = l.left >= c.left && l.right <= c.right;
              return [{ name: clip.getAttribute('aria-label'), duration: clip.getAttribute('data-duration'), inside }];
            }),
          );
      const spilt = async () => (await labelled()).filter((l) => !l.inside).map((l) => l.name);
      const durations = async () => new Set((await labelled()).map((l) => l.duration));

      // At 100 % the 1.2 s clips have room for their label; the 0.6 s ones have not, and show none.
      await expect.poll(durations).toContain('1.2');
      expect(await spilt()).toEqual([]);
      expect(await durations()).not.toContain('0.6');
      while (await zoomOut.isEnabled()) await zoomOut.click();
      for (;;) {
        const level = await zoom.locator('.zoom-percent').textContent();
        await expect.poll(spilt, { message: `labels wider than their clips at ${level}` }).toEqual([]);
        if (!(await zoomIn.isEnabled())) break;
        await zoomIn.click();
      }
      // At 400 % the 0.6 s clips are wide enough for their labels too.
      await expect.poll(durations).toContain('0.6');
      expect(await spilt()).toEqual([]);
      expect(errors).toEqual([]);
      await page.close();
    },
  );
});

describe('the transport on the page clock', () => {
  it('lights Play for the show length, then records key presses', async () => {
    const { page } = await openDemo();
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const play = page.getByRole('button', { name: '▶ Play' });
    expect(await play.getAttribute('title')).toBe('Play trigger1.json over WiFi');
    await play.click();
    expect(await play.getAttribute('title')).toBe(
      "Playing — the highlight follows the show's own length, not the device. Press Stop to end it.",
    );
    await page.clock.runFor(15_900);
    expect(await play.getAttribute('class')).toContain('active');
    await page.clock.runFor(200);
    expect(await play.getAttribute('class')).not.toContain('active');

    // A paused clock holds animation frames, which a pointer click waits on.
    await page.getByRole('button', { name: '● Record' }).dispatchEvent('click');
    const arm = page.getByRole('dialog', { name: 'Press any key to begin' });
    expect(await arm.count()).toBe(1);
    await page.keyboard.press('Enter');
    expect(await arm.count()).toBe(0);
    await page.clock.runFor(1000);
    await page.keyboard.down('2');
    await page.clock.runFor(1500);
    await page.keyboard.up('2');
    await page.getByRole('button', { name: '⏺ Stop Recording' }).dispatchEvent('click');
    expect(await clipTimes(lane(page, 'Output 1'))).toEqual([]);
    const [recorded] = await clipTimes(lane(page, 'Output 2'));
    expect(recorded?.[0]).toBeCloseTo(1, 1);
    expect(recorded?.[1]).toBeCloseTo(1.5, 1);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    await page.close();
  });
});
