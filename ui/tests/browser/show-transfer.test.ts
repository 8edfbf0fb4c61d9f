// Sending, playing and keeping a show on the built-in demo device, in
// Chromium against qorvi-testhost without a fleet: Send to Device over the
// demo's WiFi route, the Demo Device tab's panel on the page's clock, the
// device library round trip and the demo's audio slots.

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';

import { demoDeviceSuite, doubleClickAt, lane, pill, statusLine } from './demo-page';
import { answerDialogs, screenshotPath } from './harness';

const { open: openDemo } = demoDeviceSuite();
const panel = (page: Page) => page.getByRole('region', { name: 'Demo Device' }).locator('.panel-picture');

async function waitForText(locator: Locator, text: string) {
  await expect.poll(() => locator.textContent(), { timeout: 8000 }).toBe(text);
}

describe('the demo device', () => {
  it('keeps a copy in the device library and opens it back', async () => {
    const { page } = await openDemo();
    await page.getByRole('button', { name: 'Save Trigger As ▾' }).click();
    await page.getByRole('menuitem', { name: 'To Device Library' }).click();
    const prompt = page.getByRole('dialog', { name: 'Save to Device Library' });
    const field = prompt.getByRole('textbox', { name: 'Filename' });
    expect(await field.inputValue()).toBe('trigger1');
    await field.fill('a/b');
    expect(await prompt.getByRole('status', { name: 'Name check' }).textContent()).toBe("Names cannot contain '/'.");
    expect(await prompt.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await field.fill('my-trigger');
    await prompt.getByRole('button', { name: 'Save' }).click();
    await waitForText(statusLine(page), 'Saved /trigger/my-trigger.json. Library files are stored, not run.');

    // Saved again under the same name, the prompt offers to replace it.
    await page.getByRole('button', { name: 'Save Trigger As ▾' }).click();
    await page.getByRole('menuitem', { name: 'To Device Library' }).click();
    await prompt.getByRole('textbox', { name: 'Filename' }).fill('my-trigger');
    await expect.poll(() => prompt.getByRole('button', { name: /^(Save|Replace)$/ }).textContent()).toBe('Replace');
    await prompt.getByRole('button', { name: 'Cancel' }).click();

    // An edit, then the library copy replaces it in the editor once the user agrees.
    await page.getByRole('button', { name: 'Clear Triggers' }).click();
    await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
    await page.getByRole('menuitem', { name: 'From Device Library' }).click();
    const library = page.getByRole('dialog', { name: 'Device Library' });
    const asked = answerDialogs(page, [true]);
    await library.getByRole('button', { name: 'my-trigger' }).click();
    await waitForText(statusLine(page), 'Opened my-trigger from the device library — a copy, not the running trigger.');
    await library.waitFor({ state: 'detached' });
    expect(asked).toEqual(['confirm: Discard the changes to trigger1.json?']);
    expect(await lane(page, 'Output 1').locator('.timeline-clip').count()).toBe(3);
    expect(await pill(page).textContent()).toBe('Saved');
    await page.close();
  });

  it('picks an audio slot and clears it', async () => {
    const { page } = await openDemo();
    await page.getByRole('tab', { name: 'Demo Device' }).click();
    const row = page.locator('.demo-audio-row[data-slot="ambient"]');
    expect(await row.getByText('No file set').count()).toBe(1);
    expect(await row.locator('.file-picker span').textContent()).toBe('Set MP3…');
    await row.getByLabel('Ambient track file').setInputFiles({
      name: 'rain.mp3',
      mimeType: 'audio/mpeg',
      buffer: Buffer.from([0xff, 0xfb, 0x90, 0x00]),
    });
    expect(await row.locator('.demo-audio-name').textContent()).toBe('rain.mp3');
    expect(await row.locator('.file-picker span').textContent()).toBe('Change…');
    await row.getByRole('button', { name: 'Clear' }).click();
    expect(await row.getByText('No file set').count()).toBe(1);
    await page.close();
  });

  // The page clock belongs to the whole browser context: the tests that install it come last.
  it('keeps the Device Library dialog up, busy and not to be left, until the copy it reads is in', async () => {
    const { page } = await openDemo();
    await page.getByRole('button', { name: 'Save Trigger As ▾' }).click();
    await page.getByRole('menuitem', { name: 'To Device Library' }).click();
    await page
      .getByRole('dialog', { name: 'Save to Device Library' })
      .getByRole('button', { name: /^(Save|Replace)$/ })
      .click();
    await waitForText(statusLine(page), 'Saved /trigger/trigger1.json. Library files are stored, not run.');
    await page.getByRole('button', { name: 'Open Trigger From ▾' }).click();
    await page.getByRole('menuitem', { name: 'From Device Library' }).click();
    const library = page.getByRole('dialog', { name: 'Device Library' });
    await library.getByRole('button', { name: 'trigger1' }).waitFor();
    const asked = answerDialogs(page, []);
    // With the page's clock held, the demo's answer waits.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await library.getByRole('button', { name: 'trigger1' }).click();
    await library.getByRole('status').getByText('Opening trigger1 from the device library…').waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    expect(await library.isVisible()).toBe(true);
    expect(await library.getByRole('button').count()).toBe(3);
    expect(await library.locator('button:enabled').count()).toBe(0);
    await page.clock.resume();
    await waitForText(statusLine(page), 'Opened trigger1 from the device library — a copy, not the running trigger.');
    await library.waitFor({ state: 'detached' });
    expect(asked).toEqual([]);
    // The focus is back on the menu's button that opened the dialog.
    expect(
      await page.getByRole('button', { name: 'Open Trigger From ▾' }).evaluate((b) => b === document.activeElement),
    ).toBe(true);
    await page.close();
  });

  it('sends an edit over WiFi, then plays it on the Demo Device panel', async () => {
    const { page, errors } = await openDemo();
    await doubleClickAt(lane(page, 'Output 3'), 9, 16);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    await page.getByRole('button', { name: 'Send to Device' }).click();
    await waitForText(statusLine(page), 'Saved trigger1.json over WiFi.');
    await waitForText(pill(page), 'Saved');

    await page.getByRole('tab', { name: 'Demo Device' }).click();
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.getByRole('button', { name: '▶ Trigger1' }).click();
    await page.clock.runFor(1500);
    expect(await panel(page).getAttribute('aria-label')).toBe(
      'Qorvi Vask panel — running Trigger1; firing Output 1, Output 2',
    );
    // The sent clip on Output 3 (about 9–10 s) runs beside Output 5's 8–9.5 s.
    await page.clock.runFor(7800);
    expect(await panel(page).getAttribute('aria-label')).toBe(
      'Qorvi Vask panel — running Trigger1; firing Output 3, Output 5',
    );
    await page.screenshot({ path: screenshotPath('demo-panel.png') });
    await page.getByRole('button', { name: '■ Stop' }).dispatchEvent('click');
    await page.clock.runFor(200);
    expect(await panel(page).getAttribute('aria-label')).toBe('Qorvi Vask panel — idle');
    await page.getByRole('button', { name: 'Ambient on' }).dispatchEvent('click');
    await page.clock.runFor(200);
    expect(await panel(page).getAttribute('aria-label')).toBe('Qorvi Vask panel — idle; ambient playing');
    expect(errors).toEqual([]);
    await page.close();
  });
});
