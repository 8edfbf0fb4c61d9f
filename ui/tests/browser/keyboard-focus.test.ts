// Where the keyboard's focus goes on the demo device, in Chromium against
// qorvi-testhost: the Show Editor's footer menus answer the arrows and
// Escape, a prefilled name field is selected so that typing replaces it and
// Enter in it saves without pressing the menu button the focus goes back to,
// the workspace tabs answer the arrows, and the focus stays on Scan, Send,
// every button busy with what it started and the editor's Ambient Audio tab,
// comes back to the editor's ↺ Refresh once the reload that drew the loading
// screen in its place has run, and moves to the device that Open opens,
// rather than falling to the page; a name typed right before Send to Device
// or a switch of file is all in what they send or ask about.

import { afterEach, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';

import { demoDeviceSuite, pill, statusLine } from './demo-page';
import { answerDialogs } from './harness';

// No cloud: the firmware lookup goes to a closed loopback port.
const suite = demoDeviceSuite({ args: ['--origin', 'cloud=https://127.0.0.1:9'] });

// What a case leaves behind when it fails is put right after it, so that the
// next case starts as if it had passed: the page clock, which belongs to the
// whole browser context, runs again, and its page is closed, with the page's
// own timers.
let clockStopped: Page | null = null;
const opened: Page[] = [];
afterEach(async () => {
  const stopped = clockStopped;
  clockStopped = null;
  await stopped?.clock.resume();
  for (const page of opened.splice(0)) if (!page.isClosed()) await page.close();
});

async function open() {
  const shown = await suite.open();
  opened.push(shown.page);
  return shown;
}

/** Stops the page clock a second ahead of now; it runs again after the case. */
async function stopClock(page: Page) {
  await page.clock.install();
  clockStopped = page;
  await page.clock.pauseAt(Date.now() + 1000);
}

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
      const { page, errors } = await open();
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
  it('is selected as its dialog opens, so that typing replaces it, and Enter saves it', async () => {
    const { page, errors } = await open();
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
    // Enter saves; the focus goes back to the menu button without pressing it.
    await page.keyboard.press('Enter');
    await expect.poll(() => statusLine(page).textContent()).toContain('Saved /trigger/door.json');
    expect([await focused(page), await page.getByRole('menu').count()]).toEqual(['Save Trigger As ▾', 0]);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the workspace tabs', () => {
  it('move with the arrows, Home and End, and only the chosen one is in the Tab order', async () => {
    const { page, errors } = await open();
    const tabs = page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab');
    const chosen = async () => {
      const selected = await tabs.evaluateAll((els) => els.filter((e) => e.getAttribute('aria-selected') === 'true'));
      const inTabOrder = await tabs.evaluateAll((els) => els.filter((e) => e.tabIndex === 0).map((e) => e.textContent));
      return { focused: await focused(page), selected: selected.length, inTabOrder };
    };
    await tabs.filter({ hasText: 'Show Editor' }).focus();
    // Each step: the key, then the tab that has the focus, is chosen and alone is in the Tab order.
    const steps: Array<[string, string]> = [
      ['ArrowRight', 'Manual Testing'],
      ['ArrowRight', 'Demo Device'],
      ['ArrowLeft', 'Manual Testing'],
      ['Home', 'Show Editor'],
      ['ArrowLeft', 'About'],
      ['ArrowRight', 'Show Editor'],
      ['End', 'About'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      expect([key, await chosen()]).toEqual([key, { focused: want, selected: 1, inTabOrder: [want] }]);
      expect(await tabs.filter({ hasText: want }).getAttribute('aria-selected')).toBe('true');
    }
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('a button busy with what it started', () => {
  const workspaceTab = (page: Page, name: string) =>
    page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name, exact: true });
  // `how` the control is pressed: Enter, a click, or Enter with an unsaved
  // change in the editor, so that the reload asks first and is answered OK.
  // A tab is done once it is chosen; a button once it was busy (or gone while
  // what it started ran) and is there again, idle.
  const ENTER = 'Enter';
  const CLICK = 'a click';
  const ASKED = 'Enter on a change, OK to the question';
  it.each([
    { tab: 'Manual Testing', section: null, button: '⚡ Refresh Amperage', how: ENTER },
    { tab: 'Manual Testing', section: 'Audio Controls', button: 'Refresh', how: ENTER },
    { tab: 'Manual Testing', section: 'Audio Controls', button: 'Refresh', how: CLICK },
    { tab: 'WiFi Settings', section: null, button: 'Scan', how: ENTER },
    { tab: 'WiFi Settings', section: null, button: 'Refresh Status', how: ENTER },
    { tab: 'Storage', section: 'Media', button: 'Refresh', how: ENTER },
    { tab: 'Storage', section: 'Triggers', button: 'Refresh', how: ENTER },
    { tab: 'About', section: null, button: 'Check for Update', how: ENTER },
    { tab: 'Show Editor', section: null, button: '↺ Refresh', how: ENTER },
    { tab: 'Show Editor', section: null, button: '↺ Refresh', how: CLICK },
    { tab: 'Show Editor', section: null, button: '↺ Refresh', how: ASKED },
    { tab: 'Show Editor', section: null, button: 'Ambient Audio', role: 'tab', how: ENTER },
  ])('keeps the focus: $tab $section $button, by $how', async ({ tab, section, button, how, role }) => {
    const { page, errors } = await open();
    await workspaceTab(page, tab).click();
    if (section === 'Triggers') await page.getByRole('tab', { name: 'Triggers' }).click();
    if (section === 'Audio Controls') await page.getByRole('tab', { name: section }).click();
    const scope =
      section === 'Audio Controls'
        ? page.getByRole('region', { name: 'Device files' })
        : section
          ? page.getByLabel(section, { exact: true })
          : page.locator('main');
    // Found by its name while idle (its name changes while busy), once any first load has ended.
    const control = scope.getByRole(role === 'tab' ? 'tab' : 'button', { name: button, exact: true });
    await expect.poll(() => control.getAttribute('aria-disabled')).toBeNull();
    const asked = answerDialogs(page, how === ASKED ? [true] : []);
    if (how === ASKED) await page.getByPlaceholder('Show name').fill('Changed');
    const busy = '[aria-disabled="true"], :disabled';
    await control.evaluate((el, busy) => {
      const w = window as unknown as { wasBusy: boolean };
      w.wasBusy = false;
      new MutationObserver(() => {
        if (el.matches(busy) || !el.isConnected) w.wasBusy = true;
      }).observe(document.body, { attributes: true, childList: true, subtree: true });
    }, busy);
    if (how === CLICK) await control.click();
    else {
      await control.focus();
      await page.keyboard.press('Enter');
    }
    if (role === 'tab') await expect.poll(() => control.getAttribute('aria-selected')).toBe('true');
    else
      await expect
        .poll(
          async () =>
            (await page.evaluate(() => (window as unknown as { wasBusy: boolean }).wasBusy)) &&
            (await control.count()) === 1 &&
            !(await control.evaluate((el, busy) => el.matches(busy), busy)),
        )
        .toBe(true);
    expect(await focused(page)).toBe(button);
    expect(asked).toEqual(how === ASKED ? ['confirm: Discard the changes to trigger1.json?'] : []);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the focus after a press of Enter', () => {
  it('stays on Scan and on Send while they work, and goes to the device that Open opens', async () => {
    const { page, errors } = await open();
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

// The page clock belongs to the whole browser context: these come last, and
// each has it run again after it. It stands still while the name is typed,
// so the name goes into the document only because Send or the switch reads
// it, never because typing paused.
describe("a name typed at a fast typist's pace", () => {
  it.each([
    ['a click', (send: Locator) => send.click()],
    ['a click that leaves the focus in the name field', (send: Locator) => send.dispatchEvent('click')],
  ])('is sent whole by Send to Device right after it, by %s', async (_, press) => {
    const { page, errors } = await open();
    await stopClock(page);
    const name = page.getByPlaceholder('Show name');
    await name.click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Quick Name 2', { delay: 80 });
    await press(page.getByRole('button', { name: 'Send to Device' }));
    // The send, on the demo's clock, and every wait of the page's own after it.
    await expect
      .poll(async () => {
        await page.clock.runFor(500);
        return statusLine(page).textContent();
      })
      .toBe('Saved trigger1.json over WiFi.');
    await page.clock.runFor(5000);
    // What was sent is the document as typed: nothing typed came after it.
    expect(await name.inputValue()).toBe('Quick Name 2');
    expect(await pill(page).textContent()).toBe('Saved');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('is an unsaved change a switch of file asks about right after it', async () => {
    const { page, errors } = await open();
    await stopClock(page);
    const name = page.getByPlaceholder('Show name');
    await name.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' renamed', { delay: 80 });
    const asked = answerDialogs(page, [false]);
    await page.getByRole('tab', { name: 'Trigger2' }).dispatchEvent('click');
    expect(asked).toEqual(['confirm: Discard the changes to trigger1.json?']);
    expect(await page.getByRole('tab', { name: 'Trigger1' }).getAttribute('aria-selected')).toBe('true');
    expect(await name.inputValue()).toMatch(/ renamed$/);
    expect(await pill(page).textContent()).toBe('Unsaved changes');
    expect(errors).toEqual([]);
    await page.close();
  });
});
