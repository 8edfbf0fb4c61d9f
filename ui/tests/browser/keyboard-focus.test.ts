// Where the keyboard's focus goes on the demo device, in Chromium against
// qorvi-testhost: the Show Editor's footer menus answer the arrows and
// Escape, a prefilled name field is selected so that typing replaces it, and
// the focus stays on Scan and Send while they work and moves to the device
// that Open opens, rather than falling to the page.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { demoDeviceSuite, statusLine } from './demo-page';

// No cloud: the firmware lookup goes to a closed loopback port.
const suite = demoDeviceSuite({ args: ['--origin', 'cloud=https://127.0.0.1:9'] });

/** What has the focus: "page" when nothing does, else the control's accessible name or text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el === null || el === document.body) return 'page';
    return el.getAttribute('aria-label') ?? el.textContent ?? '';
  });

describe('the footer menus', () => {
  it.each([
    ['Open Trigger From ▾', 'Local Filesystem', 'From Device Library'],
    ['Save Trigger As ▾', 'Local Filesystem', 'To Device Library'],
  ])(
    '%s: the arrows open it and move round its items, Escape closes it back to its button',
    async (name, first, last) => {
      const { page, errors } = await suite.open();
      const button = page.getByRole('button', { name });
      const menus = page.getByRole('menu');
      await button.focus();
      // Each step: the key, then what has the focus and whether the menu is open.
      const steps: Array<[string, string, boolean]> = [
        ['ArrowDown', first, true],
        ['ArrowDown', last, true],
        ['ArrowDown', first, true],
        ['ArrowUp', last, true],
        ['Escape', name, false],
        ['ArrowUp', last, true],
        ['Escape', name, false],
      ];
      for (const [key, want, open] of steps) {
        await page.keyboard.press(key);
        expect([key, await focused(page), await menus.count()]).toEqual([key, want, open ? 1 : 0]);
      }
      // Opened by a click, the menu closes on Escape too, the focus on its button.
      await button.click();
      expect(await menus.count()).toBe(1);
      await page.keyboard.press('Escape');
      expect([await focused(page), await menus.count()]).toEqual([name, 0]);
      expect(errors).toEqual([]);
      await page.close();
    },
  );
});

describe('a prefilled name', () => {
  it('is selected as its dialog opens, so that typing replaces it', async () => {
    const { page, errors } = await suite.open();
    await page.getByRole('button', { name: 'Edit output name for Output 1' }).focus();
    await page.keyboard.press('Enter');
    const output = page.getByRole('dialog', { name: 'Edit output name' }).getByRole('textbox', { name: 'Name' });
    expect(await output.inputValue()).toBe('Output 1');
    await page.keyboard.type('Porch');
    expect(await output.inputValue()).toBe('Porch');
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Save Trigger As ▾' }).click();
    await page.getByRole('menuitem', { name: 'To Device Library' }).click();
    const file = page
      .getByRole('dialog', { name: 'Save to Device Library' })
      .getByRole('textbox', { name: 'Filename' });
    expect(await file.inputValue()).toBe('trigger1');
    await page.keyboard.type('door');
    expect(await file.inputValue()).toBe('door');
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the focus after a press of Enter', () => {
  it('stays on Scan and on Send while they work, and goes to the device that Open opens', async () => {
    const { page, errors } = await suite.open();
    const sidebar = page.getByRole('complementary', { name: 'Sidebar' });
    await sidebar.getByRole('button', { name: 'Device Manager' }).click();
    const scan = page.getByRole('button', { name: 'SCAN BLUETOOTH' });
    await scan.focus();
    await page.keyboard.press('Enter');
    // This host has no radio: the scan ends at once, saying so.
    await page.getByText('No system BLE adapter detected. Enable Bluetooth and retry the scan.').waitFor();
    expect(await focused(page)).toBe('SCAN BLUETOOTH');

    await page.getByRole('listitem', { name: 'Demo Controller (Vask)' }).getByRole('button', { name: 'Open' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Send to Device' }).waitFor();
    expect(await focused(page)).toBe('Content');

    await page.getByRole('button', { name: 'Send to Device' }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => statusLine(page).textContent()).toBe('Saved trigger1.json over WiFi.');
    expect(await focused(page)).toBe('Send to Device');
    expect(errors).toEqual([]);
    await page.close();
  });
});
