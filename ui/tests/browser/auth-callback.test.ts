// The cloud sign-in's redirect in a real browser: the page starts the
// back end's one-shot listener through the bridge, Chromium opens the
// redirect address, sees the page of the listener, and the page's call
// answers the path and query of that address.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { addProbe, freePort, launchChromium, TestHost, type ProbeWindow } from './harness';

let host: TestHost;
let pageUrl: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;

beforeAll(async () => {
  ({ host, url: pageUrl } = await TestHost.start());
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  expect(await host?.stop(), host?.stderr).toBe(0);
});

describe('the sign-in callback listener', () => {
  it('answers the browser with its page and the page with the redirect target', async () => {
    const port = await freePort();
    const page = await browser.context.newPage();
    await page.goto(pageUrl.href);
    await addProbe(page);
    await page.evaluate((p) => {
      const w = window as unknown as ProbeWindow & { callbackAnswer?: Promise<unknown> };
      w.callbackAnswer = w.qorviProbe.waitForCloudAuthCallback(p, 300000).then(
        (ok) => ({ ok }),
        (err: unknown) => ({ err: String(err) }),
      );
    }, port);

    // The browser follows the redirect once the listener is there.
    const tab = await browser.context.newPage();
    const redirect = `http://127.0.0.1:${port}/auth/callback?code=abc&state=xyz`;
    await expect
      .poll(async () => {
        try {
          await tab.goto(redirect);
          return true;
        } catch {
          return false;
        }
      })
      .toBe(true);
    await expect.poll(() => tab.locator('h2').textContent()).toBe('Qorvi sign-in complete.');

    const answer = await page.evaluate(
      () => (window as unknown as { callbackAnswer: Promise<unknown> }).callbackAnswer,
    );
    expect(answer).toEqual({ ok: { path: '/auth/callback', query: 'code=abc&state=xyz' } });
    await tab.close();
    await page.close();
  });
});
