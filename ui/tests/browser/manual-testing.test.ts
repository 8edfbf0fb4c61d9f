// Manual Testing and the output options on the demo device, in Chromium
// against qorvi-testhost: the sub-tabs it offers, switching an output with the
// status line and the demo panel's legend, the route's refusal of PWM over
// WiFi, current readings, and the over-current threshold and live test of a
// lane's options.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { demoDeviceSuite, statusLine } from './demo-page';

// No cloud: the firmware lookup goes to a closed loopback port.
const suite = demoDeviceSuite({ args: ['--origin', 'cloud=https://127.0.0.1:9'] });

const workspaceTab = (page: Page, name: string) =>
  page.getByRole('navigation', { name: 'Workspace tabs' }).getByRole('tab', { name, exact: true });
const manualTab = (page: Page, name: string) =>
  page.getByRole('tablist', { name: 'Manual Testing tabs' }).getByRole('tab', { name, exact: true });
const outputRow = (page: Page, n: number) => page.locator('table.output-table tbody tr').nth(n - 1);

async function openManualTesting(): Promise<{ page: Page; errors: string[] }> {
  const opened = await suite.open();
  await workspaceTab(opened.page, 'Manual Testing').click();
  await manualTab(opened.page, 'Output Controls').waitFor();
  return opened;
}

describe('Manual Testing on the demo device', () => {
  it('offers the outputs, audio and DMX sub-tabs and one row per output', async () => {
    const { page, errors } = await openManualTesting();
    const tabs = page.getByRole('tablist', { name: 'Manual Testing tabs' }).getByRole('tab');
    expect(await tabs.allTextContents()).toEqual(['Output Controls', 'Audio Controls', 'DMX']);
    expect(await page.locator('table.output-table tbody th').allTextContents()).toEqual(
      Array.from({ length: 8 }, (_, i) => `Output ${i + 1}`),
    );
    expect(await page.locator('table.output-table thead th').allTextContents()).toEqual([
      'Output',
      'State',
      'Action',
      'PWM Hz (0=off)',
      'Amperage',
    ]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('switches output 1 on, which the demo panel lights, and refuses PWM over WiFi', async () => {
    const { page, errors } = await openManualTesting();
    await outputRow(page, 1).getByRole('button', { name: 'Turn ON Output 1' }).click();
    await expect.poll(() => statusLine(page).textContent()).toBe('Output 1 ON.');
    expect(await outputRow(page, 1).locator('td').first().textContent()).toContain('ON');
    await workspaceTab(page, 'Demo Device').click();
    await expect
      .poll(() => page.getByRole('list', { name: 'Panel legend' }).locator('li.lit .legend-number').allTextContents())
      .toEqual(['1']);

    await workspaceTab(page, 'Manual Testing').click();
    const row = outputRow(page, 2);
    await row.getByRole('spinbutton', { name: 'PWM Hz of Output 2' }).fill('50');
    await row.getByRole('button', { name: 'Turn ON Output 2' }).click();
    await expect
      .poll(() => statusLine(page).textContent())
      .toBe('Output ON failed: PWM output control is not supported over WiFi.');
    expect(await row.locator('td').first().textContent()).toContain('OFF');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('reads the current: each output of the demo device shows its reading', async () => {
    const { page } = await openManualTesting();
    const amps = () => page.locator('table.output-table tbody tr td:last-child').allTextContents();
    expect(await amps()).toEqual(Array.from({ length: 8 }, () => '—'));
    await page.getByRole('button', { name: '⚡ Refresh Amperage' }).click();
    await expect.poll(() => statusLine(page).textContent()).toBe('Output amperage updated.');
    expect(await amps()).toEqual(Array.from({ length: 8 }, () => '0.00 A'));
    await page.close();
  });

  it('leaves digits typed into a PWM field to the field', async () => {
    const { page } = await openManualTesting();
    const field = outputRow(page, 3).getByRole('spinbutton', { name: 'PWM Hz of Output 3' });
    await field.selectText();
    await page.keyboard.press('1');
    // Had the key held output 1, its default would have been suppressed.
    expect(await field.inputValue()).toBe('1');
    expect(await outputRow(page, 1).locator('td').first().textContent()).toContain('OFF');
    await page.close();
  });
});

describe("an output lane's options on the demo device", () => {
  it('reads and writes the threshold, refuses one out of range, tests the output live and switches it off on closing', async () => {
    const { page, errors } = await suite.open();
    await page.getByRole('button', { name: 'Options for Output 1' }).click();
    const dialog = page.getByRole('dialog', { name: 'Output options: Output 1' });
    const threshold = dialog.getByRole('spinbutton', { name: 'Overcurrent threshold (A)' });
    await expect.poll(() => threshold.inputValue()).toBe('1.40');
    await threshold.fill('2.5');
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.getByText('Saved. Over WiFi this takes effect after the device restarts.').waitFor();
    await expect.poll(() => threshold.inputValue()).toBe('2.50');
    await threshold.fill('10.01');
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.getByText('Must be 0–10 A (0 = disabled).').waitFor();

    await dialog.getByRole('button', { name: 'Turn ON' }).click();
    await dialog.getByRole('button', { name: 'Turn OFF' }).waitFor();
    await dialog.getByRole('button', { name: '⚡ Get Current' }).click();
    await expect.poll(() => dialog.getByLabel('Current reading').textContent()).toBe('0.00 A');
    expect(await dialog.getByText('This device does not report current for this output.').count()).toBe(0);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await dialog.waitFor({ state: 'detached' });
    await workspaceTab(page, 'Demo Device').click();
    // Opening the dialog's output on and closing it leaves the panel dark.
    await expect.poll(() => page.getByRole('list', { name: 'Panel legend' }).locator('li.lit').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });
});
