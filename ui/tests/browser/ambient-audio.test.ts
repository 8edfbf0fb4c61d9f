// Ambient and trigger audio on the demo device in Chromium against
// qorvi-testhost: a folder picked on this computer stands in for the SD card,
// the ambient choice is saved into the demo's show.json, and the trigger
// audio dialog sets the trigger's file.

import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';

import { demoDeviceSuite, statusLine } from './demo-page';
import { screenshotPath } from './harness';

const { open: openDemo } = demoDeviceSuite();

let folder = '';
beforeAll(async () => {
  const root = await mkdtemp(join(tmpdir(), 'qorvi-audio-'));
  folder = join(root, 'library');
  await mkdir(join(folder, 'sub'), { recursive: true });
  await mkdir(join(folder, '.hidden'), { recursive: true });
  await writeFile(join(folder, 'a.mp3'), 'ID3 a');
  await writeFile(join(folder, 'sub', 'b.mp3'), 'ID3 b');
  await writeFile(join(folder, '.hidden', 'c.mp3'), 'ID3 c');
  await writeFile(join(folder, 'notes.txt'), 'not audio');
});

async function openAmbientTab(page: Page) {
  await page.getByRole('tablist', { name: 'Trigger tabs' }).getByRole('tab', { name: 'Ambient Audio' }).click();
  await page.locator('.ambient-panel').waitFor();
}

async function pickFolder(page: Page, scope = page.locator('body')) {
  await scope.locator('input[aria-label="Folder of MP3s"]').setInputFiles(folder);
}

describe('ambient audio on the demo device', () => {
  it('offers only this computer, takes a picked folder, and saves a file into show.json', async () => {
    const { page, errors } = await openDemo();
    await page.setViewportSize({ width: 1280, height: 800 });
    await openAmbientTab(page);
    const panel = page.locator('.ambient-panel');
    const select = panel.getByLabel('Storage', { exact: true });
    expect(await select.locator('option').allTextContents()).toEqual(['Local Computer']);
    expect(await panel.getByText('Pick a folder of MP3s — sub-folders are browsable.').count()).toBe(1);

    await pickFolder(page, panel);
    await panel.getByText('2 tracks').waitFor();
    expect(await panel.getByRole('button', { name: 'Change folder…' }).count()).toBe(1);
    await expect.poll(() => statusLine(page).textContent()).toBe('Loaded 2 entries from /.');
    const names = await panel.locator('.audio-entry-name').allTextContents();
    expect(names).toEqual(['sub', 'a.mp3']);

    await panel.getByRole('button', { name: /a\.mp3/ }).click();
    await panel.getByRole('button', { name: 'Apply' }).click();
    await expect
      .poll(() => statusLine(page).textContent())
      .toBe('Ambient audio saved to show.json on demo-qorvi-vask.');
    expect(await page.locator('.ambient-bar .ambient-file').textContent()).toBe('a.mp3');
    await page.screenshot({ path: screenshotPath('ambient-1280.png') });
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.screenshot({ path: screenshotPath('ambient-1100.png') });
    expect(errors).toEqual([]);
    await page.close();
  });

  it('in custom order keeps Apply disabled until a file is added to the playlist', async () => {
    const { page } = await openDemo();
    await openAmbientTab(page);
    const panel = page.locator('.ambient-panel');
    await pickFolder(page, panel);
    await panel.getByText('2 tracks').waitFor();
    await panel.getByRole('button', { name: 'Directory' }).click();
    await panel.getByRole('button', { name: 'Custom order' }).click();
    const apply = panel.getByRole('button', { name: 'Apply' });
    expect(await apply.isDisabled()).toBe(true);
    expect(await panel.getByText('Click files on the left to add them.').count()).toBe(1);
    await panel.getByTitle('Add a.mp3 to playlist').click();
    expect(await panel.getByText('1 track', { exact: true }).count()).toBe(1);
    expect(await apply.isDisabled()).toBe(false);
    await panel.getByRole('button', { name: 'Remove' }).click();
    expect(await apply.isDisabled()).toBe(true);
    await page.close();
  });

  it('sets the trigger file from the lane’s Edit and closes the dialog', async () => {
    const { page, errors } = await openDemo();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Trigger Audio' });
    await dialog.waitFor();
    expect(await dialog.getByLabel('Storage', { exact: true }).locator('option').allTextContents()).toEqual([
      'Local Computer',
    ]);
    // The selector's own move to this computer changes nothing of the show.
    expect(await page.getByRole('status', { name: 'Save state' }).textContent()).toBe('Saved');
    await pickFolder(page, dialog);
    await dialog.getByText('2 tracks').waitFor();
    await dialog.getByRole('button', { name: /sub/ }).click();
    await dialog.getByRole('button', { name: /b\.mp3/ }).click();
    await page.screenshot({ path: screenshotPath('trigger-audio-1280.png') });
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await expect.poll(() => statusLine(page).textContent()).toBe('Trigger audio file set to b.mp3. Save to persist.');
    expect(await dialog.count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });
});
