// The application update in Chromium against qorvi-testhost, with
// qorvi-sim-cloud over TLS as the feed and the artifact's server, a test key,
// a temporary target and the page's clock: the quiet check after start, the
// install with progress, the restart, the menu's visible check, the texts of
// a feed past its bounds, builds without an update key, beta builds; and the
// Device Guides' opener.

import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { DOCS_BASE } from '../../src/constants/docs';
import { addProbe, launchChromium, LIVE_BRAND, TestHost, type ProbeWindow } from './harness';
import { FEED_ARCH, SimCloud, updateKey, type SimRoute } from './sim-cloud';

// The feed's answer crosses the back end and a stand-in over HTTPS: on a
// loaded machine that takes longer than a poll's default second.
const ANSWERED = { timeout: 15_000 };

let browser: Awaited<ReturnType<typeof launchChromium>>;
let work: string;
let key: Awaited<ReturnType<typeof updateKey>>;
const started: Array<{ stop: () => Promise<number | null> }> = [];

const ARTIFACT = Buffer.from(`#!/bin/sh\necho "0.1.26"\n${'#'.repeat(20_000)}\n`);
const FEED = (version: string) => `/app/update/linux/${FEED_ARCH}/${version}`;

beforeAll(async () => {
  work = await mkdtemp(join(tmpdir(), 'qorvi-update-'));
  key = await updateKey(work);
  await writeFile(join(work, 'artifact'), ARTIFACT);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  for (const s of started.reverse()) await s.stop();
  await rm(work, { recursive: true, force: true });
});

async function feedWith(routes: SimRoute[]): Promise<SimCloud> {
  const cloud = await SimCloud.start(routes);
  started.push(cloud);
  return cloud;
}

async function hostFor(cloud: SimCloud, args: string[] = []): Promise<{ host: TestHost; url: URL; target: string }> {
  const target = join(work, `target-${started.length}`);
  await writeFile(target, 'the old build\n', { mode: 0o700 });
  const { host, url } = await TestHost.start({
    args: [
      '--origin',
      `cloud=${cloud.origin}`,
      '--ca-file',
      cloud.caFile,
      '--updater-pubkey',
      key.pubkey,
      '--update-target',
      target,
      ...args,
    ],
  });
  started.push(host);
  return { host, url, target };
}

/** The page with a clock of the test's own, installed before the interface starts. */
async function openWithClock(url: URL): Promise<Page> {
  const page = await browser.context.newPage();
  await page.clock.install();
  await page.goto(url.href);
  await page.locator(LIVE_BRAND).waitFor();
  return page;
}

const dialog = (page: Page) => page.getByRole('dialog');

/** Records the dialog's title, body and whether it offered "✕", at every change. */
async function recordDialog(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: Array<{ title: string; body: string; close: boolean }> = [];
    (window as unknown as { dialogSeen: typeof seen }).dialogSeen = seen;
    new MutationObserver(() => {
      const box = document.querySelector('[role=dialog]');
      if (!box) return;
      const entry = {
        title: box.querySelector('.modal-title')?.textContent ?? '',
        body: box.querySelector('.modal-body')?.textContent ?? '',
        close: box.querySelector('.modal-close') !== null,
      };
      const last = seen[seen.length - 1];
      if (!last || last.title !== entry.title || last.body !== entry.body) seen.push(entry);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

async function emitMenuCheck(page: Page): Promise<void> {
  await addProbe(page);
  await page.evaluate(() =>
    (window as unknown as ProbeWindow).qorviProbe
      .hostTransport()
      .invoke('plugin:event|emit', { event: 'menu://check-for-updates', payload: null }),
  );
}

// Each case starts a stand-in feed, a test host and a page of its own before
// it waits up to 15 s for the feed's answer: on a machine at load 40 that is
// more than the default 30 s of a case.
describe('application update', { timeout: 90_000 }, () => {
  it('offers the update 3 s after start, installs it with progress and restarts', async () => {
    const signature = await key.sign(join(work, 'artifact'));
    const manifest = {
      version: '0.1.26',
      date: '2024-05-01 12:30:00',
      body: '- Faster scans\n- Fixes',
      url: '{{origin}}/artifact',
      signature,
    };
    const cloud = await feedWith([
      {
        method: 'GET',
        target: FEED('0.1.25'),
        headers: [['Content-Type', 'application/json']],
        body: JSON.stringify(manifest),
      },
      { method: 'GET', target: '/artifact', bodyBase64: ARTIFACT.toString('base64'), chunked: 4096 },
    ]);
    const { host, url, target } = await hostFor(cloud);
    const page = await openWithClock(url);

    await page.clock.runFor(2_900);
    expect(await dialog(page).count()).toBe(0);
    await page.clock.runFor(200);
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe('Update Available');
    expect(await dialog(page).locator('.modal-eyebrow').textContent()).toBe('Qorvi Duzuzoz Urarud');
    expect(await dialog(page).locator('.modal-body p').first().textContent()).toBe(
      "Version 0.1.26 is available. You're running 0.1.25. Released May 1, 2024.",
    );

    await page.getByRole('button', { name: 'Release Notes' }).click();
    expect(await page.getByLabel('Release notes').innerText()).toBe('- Faster scans\n- Fixes');
    await page.getByRole('button', { name: 'Hide Release Notes' }).click();
    expect(await page.getByLabel('Release notes').count()).toBe(0);

    await recordDialog(page);
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe('Update Installed');
    const seen = await page.evaluate(
      () => (window as unknown as { dialogSeen: Array<{ title: string; body: string; close: boolean }> }).dialogSeen,
    );
    const downloading = seen.filter((s) => s.title === 'Downloading Update…');
    expect(downloading.length).toBeGreaterThan(0);
    for (const s of downloading) {
      expect(s.body).toMatch(/^Downloading…( \d{1,3}%)? Don't quit the app\.$/);
      expect(s.close).toBe(false);
    }
    expect(await readFile(target)).toEqual(ARTIFACT);
    expect((await stat(target)).mode & 0o777).toBe(0o755);

    // Installed: neither "✕" nor the backdrop closes it.
    expect(await dialog(page).getByRole('button', { name: 'Close' }).count()).toBe(0);
    await page.mouse.move(5, 5);
    await page.mouse.down();
    await page.mouse.up();
    expect(await dialog(page).locator('.modal-title').textContent()).toBe('Update Installed');
    expect(await dialog(page).locator('.modal-body p').textContent()).toBe(
      'The update is installed. Restart to finish — any connected devices will disconnect.',
    );

    await page.getByRole('button', { name: 'Restart Now' }).click();
    await host.waitForLine(/restart asked/);
    const requests = await cloud.requests();
    expect(requests.map((r) => `${r.method} ${r.target}`)).toEqual([`GET ${FEED('0.1.25')}`, 'GET /artifact']);
    await page.close();
  });

  it('answers the menu with "You\'re Up to Date" when the feed has nothing newer', async () => {
    const cloud = await feedWith([{ method: 'GET', target: FEED('0.1.25'), status: 204 }]);
    const { url, target } = await hostFor(cloud);
    const page = await openWithClock(url);
    await emitMenuCheck(page);
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe("You're Up to Date");
    expect(await dialog(page).locator('.modal-body p').textContent()).toBe("You're running the latest version.");
    // A press on the backdrop dismisses it.
    await page.mouse.move(5, 5);
    await page.mouse.down();
    await page.mouse.up();
    expect(await dialog(page).count()).toBe(0);
    expect(await readFile(target, 'utf8')).toBe('the old build\n');
    await page.close();
  });

  it('shows why a feed past its bounds failed: a manifest that never ends, an executable past 512 MiB', async () => {
    const manifest = { version: '0.1.26', url: '{{origin}}/artifact', signature: 'unused' };
    const endless = await feedWith([
      { method: 'GET', target: FEED('0.1.25'), body: ' ', chunked: 65_536, streamed: 'endless' },
    ]);
    const first = await hostFor(endless);
    let page = await openWithClock(first.url);
    await emitMenuCheck(page);
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe('Update Failed');
    expect(await dialog(page).getByRole('alert').textContent()).toBe(
      'The update server sent a manifest larger than 1 MiB.',
    );
    await page.close();

    const oversized = await feedWith([
      { method: 'GET', target: FEED('0.1.25'), body: JSON.stringify(manifest) },
      { method: 'GET', target: '/artifact', body: 'x', streamed: 512 * 1024 * 1024 + 1 },
    ]);
    const second = await hostFor(oversized);
    page = await openWithClock(second.url);
    await emitMenuCheck(page);
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe('Update Available');
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe('Update Failed');
    expect(await dialog(page).getByRole('alert').textContent()).toBe(
      'The update server offered a file larger than 512 MiB — it was not installed.',
    );
    expect(await readFile(second.target, 'utf8')).toBe('the old build\n');
    await page.close();
  });

  it('shows a build without an update key as information, not as a failure, and asks no feed', async () => {
    const cloud = await feedWith([{ method: 'GET', target: FEED('0.1.25'), status: 204 }]);
    const { url } = await hostFor(cloud, ['--updater-pubkey', '']);
    const page = await openWithClock(url);
    // The quiet check shows nothing.
    await page.clock.runFor(3_500);
    expect(await dialog(page).count()).toBe(0);
    await emitMenuCheck(page);
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe('Updates Not Set Up');
    expect(await dialog(page).getByRole('status').textContent()).toBe(
      'Updates are not set up in this build (no update key).',
    );
    expect(await dialog(page).getByRole('alert').count()).toBe(0);
    expect(await dialog(page).locator('.modal-error').count()).toBe(0);
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await dialog(page).count()).toBe(0);
    expect(await cloud.requests()).toEqual([]);
    await page.close();
  });

  it('never asks the feed from a beta build: the quiet check shows nothing, the menu shows "Beta Build"', async () => {
    const cloud = await feedWith([{ method: 'GET', target: FEED('0.2.0-beta.1'), status: 204 }]);
    const { url } = await hostFor(cloud, ['--app-version', '0.2.0-beta.1']);
    const page = await openWithClock(url);
    await page.clock.runFor(3_500);
    expect(await dialog(page).count()).toBe(0);
    await emitMenuCheck(page);
    await expect.poll(() => dialog(page).locator('.modal-title').textContent(), ANSWERED).toBe('Beta Build');
    expect(await dialog(page).locator('.modal-body p').textContent()).toBe(
      "You're running 0.2.0-beta.1, a beta build. Beta builds don't update themselves — new betas are handed out as a direct download link. Automatic updates resume on a stable release.",
    );
    expect(await dialog(page).locator('.modal-body strong').textContent()).toBe('0.2.0-beta.1');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await dialog(page).count()).toBe(0);
    expect(await cloud.requests()).toEqual([]);
    await page.close();
  });
});

describe('device guides', () => {
  it("opens a model's guide in the browser", async () => {
    const cloud = await feedWith([]);
    const { host, url } = await hostFor(cloud);
    const page = await openWithClock(url);
    await page.getByRole('button', { name: 'Device Guides' }).click();
    expect(await page.getByRole('heading', { name: 'Documentation', level: 1, exact: true }).count()).toBe(1);
    const rows = page.locator('.device-guide-name');
    expect(await rows.allTextContents()).toEqual([
      'Qorvi-Vask',
      'Qorvi-Tessid',
      'Qorvi-Brivo',
      'Qorvi-Lumkin',
      'Qorvi-Plivet',
    ]);
    await page.getByRole('button', { name: /^Qorvi-Vask/ }).click();
    await host.waitForLine(new RegExp(`open ${DOCS_BASE.replace(/[.]/g, '\\.')}/vask$`));
    await page.getByRole('button', { name: 'Browse all documentation' }).click();
    await host.waitForLine(new RegExp(`open ${DOCS_BASE.replace(/[.]/g, '\\.')}$`));
    expect(await page.getByRole('alert').count()).toBe(0);
    await page.close();
  });
});
