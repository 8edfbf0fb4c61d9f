// Show files on this computer, in Chromium against qorvi-testhost on the
// built-in demo device: the user at the host's file dialogs is a script, so
// a save and an open go through the back end's real show-file commands and
// the sealed file on disk is read back here, apart from the application.

import { join } from 'node:path';

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';

import { clipTimes, clips, demoDeviceSuite, doubleClickAt, lane, pill, statusLine } from './demo-page';
import { answerDialogs, screenshotPath, type DialogShown } from './harness';
import { unsealShowFile } from './show-file';
import type { ShowResponse } from '../../src/show/model';

// The two tests take these answers in order: a save and an open of one file,
// then a cancelled open and a cancelled save.
const { open: openDemo, host } = demoDeviceSuite({
  dialogs: [{ path: 'trigger1.qrv' }, { path: 'trigger1.qrv' }, { cancel: true }, { cancel: true }],
});

/** Every text the status line shows from now on, in order. */
async function recordStatusTexts(page: Page): Promise<() => Promise<string[]>> {
  await statusLine(page).evaluate((line) => {
    const seen: string[] = [];
    (window as unknown as { statusTexts: string[] }).statusTexts = seen;
    new MutationObserver(() => {
      const text = line.textContent ?? '';
      if (text !== '' && text !== seen[seen.length - 1]) seen.push(text);
    }).observe(line, { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => (window as unknown as { statusTexts: string[] }).statusTexts);
}

async function chooseFromMenu(page: Page, menu: 'Open Trigger From ▾' | 'Save Trigger As ▾') {
  await page.getByRole('button', { name: menu }).click();
  await page.getByRole('menuitem', { name: 'Local Filesystem' }).click();
}

async function waitForText(locator: Locator, text: string) {
  await expect.poll(() => locator.textContent(), { timeout: 8000 }).toBe(text);
}

/** The dialogs the host shows from now on: a test's own, whatever ran before it. */
function ownDialogs(): () => DialogShown[] {
  const before = host().dialogsShown.length;
  return () => host().dialogsShown.slice(before);
}

const hasClipAt9 = async (track: Locator) =>
  (await clipTimes(track)).some(([start, duration]) => Math.abs(start - 9) < 0.05 && duration === 1);

describe('local show files on the demo device', () => {
  it('saves the edited trigger as a sealed .qrv file and opens it back as the saved state', async () => {
    const { page, errors } = await openDemo();
    const output3 = lane(page, 'Output 3');
    await doubleClickAt(output3, 9, 16);
    expect(await pill(page).textContent()).toBe('Unsaved changes');

    const saved = join(host().dir, 'trigger1.qrv');
    const dialogs = ownDialogs();
    await chooseFromMenu(page, 'Save Trigger As ▾');
    await waitForText(statusLine(page), `Saved show to: ${saved}`);
    expect(dialogs()[0]).toEqual({
      kind: 'save',
      title: 'Save Show',
      filters: [['Qorvi Show', ['qrv']]],
      name: 'trigger1.qrv',
    });
    // A copy on this computer is not what the device runs.
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    const doc = JSON.parse(await unsealShowFile(saved)) as ShowResponse;
    expect(doc.shows.map((s) => s.name)).toEqual(['Trigger1']);
    const sequences = doc.shows[0]?.outputs.find((o) => o.outputId === 'output-3')?.activationSequences ?? [];
    expect(sequences.some((s) => Math.abs(s.start - 9) < 0.05 && s.duration === 1)).toBe(true);

    await page.getByRole('button', { name: 'Clear Triggers' }).click();
    expect(await clips(output3).count()).toBe(0);
    // The cleared document is dropped for the file only when the user agrees.
    const asked = answerDialogs(page, [true]);
    await chooseFromMenu(page, 'Open Trigger From ▾');
    await waitForText(statusLine(page), 'Loaded show from local file: trigger1.qrv');
    expect(asked).toEqual(['confirm: Discard the changes to trigger1.json?']);
    expect(dialogs()[1]).toMatchObject({ kind: 'open', title: 'Open Show' });
    expect(await hasClipAt9(output3)).toBe(true);
    expect(await clips(lane(page, 'Output 1')).count()).toBe(3);
    // The opened file is the new baseline.
    expect(await pill(page).textContent()).toBe('Saved');
    await page.screenshot({ path: screenshotPath('show-file-reopened.png') });
    expect(errors).toEqual([]);
    await page.close();
  });

  it('reports a cancelled save and leaves the editor alone on a cancelled open', async () => {
    const { page, errors } = await openDemo();
    const output3 = lane(page, 'Output 3');
    await doubleClickAt(output3, 9, 16);
    const statusTexts = await recordStatusTexts(page);

    const dialogs = ownDialogs();
    // Asked to discard the added clip, a "no" opens nothing; a "yes" opens the host's dialog.
    const asked = answerDialogs(page, [false, true]);
    await chooseFromMenu(page, 'Open Trigger From ▾');
    await expect.poll(() => asked.length).toBe(1);
    expect(dialogs()).toEqual([]);
    expect(await hasClipAt9(output3)).toBe(true);
    await chooseFromMenu(page, 'Open Trigger From ▾');
    await expect.poll(() => dialogs().length).toBe(1);
    expect(asked).toEqual(Array(2).fill('confirm: Discard the changes to trigger1.json?'));
    // The save's dialog comes after the open's answer, so its text follows whatever the open showed.
    await chooseFromMenu(page, 'Save Trigger As ▾');
    await waitForText(statusLine(page), 'Save cancelled.');
    expect(await statusTexts()).toEqual(['Save cancelled.']);
    expect(dialogs().map((d) => d.kind)).toEqual(['open', 'save']);
    expect(await hasClipAt9(output3)).toBe(true);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    expect(errors).toEqual([]);
    await page.close();
  });
});
