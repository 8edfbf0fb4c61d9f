// The real page in Chromium, served by qorvi-testhost: its files, calls and
// events through the page's bridge module, and the refusal of everything that
// comes without the run's token.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';

import { addProbe, launchChromium, LIVE_BRAND, TestHost, type ProbeWindow } from './harness';

let host: TestHost;
let pageUrl: URL;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let context: BrowserContext;

beforeAll(async () => {
  ({ host, url: pageUrl } = await TestHost.start());
  browser = await launchChromium();
  context = browser.context;
});

afterAll(async () => {
  await browser?.close();
  // A clean stop: no hang, no sanitizer report.
  expect(await host?.stop(), host?.stderr).toBe(0);
});

/** Opens the page at `url` with the probe loaded; collects its script errors. */
async function open(url: string): Promise<{ page: Page; errors: string[] }> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(url);
  await addProbe(page);
  return { page, errors };
}

describe('the page from the test host', () => {
  it('loads its script and style sheet and mounts the root', async () => {
    const page = await context.newPage();
    const failed: string[] = [];
    const errors: string[] = [];
    page.on('response', (r) => {
      if (r.status() !== 200) failed.push(`${r.status()} ${r.url()}`);
    });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(pageUrl.href);
    await page.locator(LIVE_BRAND).waitFor();
    expect(await page.locator('#root .sidebar-brand strong').textContent()).toBe('Qorvi Duzuzoz Urarud');

    const markup = await page.evaluate(() => ({
      script: document.querySelector('script[type="module"]')?.getAttribute('src'),
      style: document.querySelector('link[rel="stylesheet"]')?.getAttribute('href'),
      crossOrigin: [...document.querySelectorAll('script[type="module"], link[rel="stylesheet"]')].map((e) =>
        e.getAttribute('crossorigin'),
      ),
      lang: document.documentElement.lang,
      textColour: getComputedStyle(document.body).color,
      bodyOverflow: getComputedStyle(document.body).overflow,
    }));
    expect(markup.script).toMatch(/^\/assets\/index-[A-Z0-9]{8}\.js$/);
    expect(markup.style).toMatch(/^\/assets\/index-[A-Z0-9]{8}\.css$/);
    expect(markup.crossOrigin).toEqual(['', '']);
    expect(markup.lang).toBe('en');
    // The style sheet's theme is in force.
    expect(markup.textColour).toBe('rgb(23, 32, 51)');
    expect(markup.bodyOverflow).toBe('hidden');
    expect(failed).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('serves every picture of the asset table, the two old pictures byte for byte alike', async () => {
    const { page } = await open(pageUrl.href);
    const served = await page.evaluate(async () => {
      const keys = [
        '/qorvi-dorn.png',
        '/qorvi-brivo.png',
        '/lumkin.png',
        '/qorvi-vask-panel.png',
        '/qorvi_app_logo.png',
        '/qorvi-lumkin.png',
        '/qorvi-dorn-old.png',
        '/qorvi-vask.png',
        '/qorvi-mark.svg',
        '/qorvi-logo.svg',
      ];
      const bytes = async (key: string) => new Uint8Array(await (await fetch(key)).arrayBuffer());
      const types = await Promise.all(keys.map(async (k) => `${k} ${(await fetch(k)).headers.get('content-type')}`));
      const [vask, old] = await Promise.all([bytes('/qorvi-vask.png'), bytes('/qorvi-dorn-old.png')]);
      return {
        types,
        alike: vask.length > 0 && vask.length === old.length && vask.every((b, i) => b === old[i]),
        missing: (await fetch('/qorvi-missing.png')).status,
        icon: document.querySelector('link[rel="icon"]')?.getAttribute('href'),
      };
    });
    expect(served.types).toEqual([
      '/qorvi-dorn.png image/png',
      '/qorvi-brivo.png image/png',
      '/lumkin.png image/png',
      '/qorvi-vask-panel.png image/png',
      '/qorvi_app_logo.png image/png',
      '/qorvi-lumkin.png image/png',
      '/qorvi-dorn-old.png image/png',
      '/qorvi-vask.png image/png',
      '/qorvi-mark.svg image/svg+xml',
      '/qorvi-logo.svg image/svg+xml',
    ]);
    expect(served.alike).toBe(true);
    expect(served.missing).toBe(404);
    expect(served.icon).toBe('/qorvi-mark.svg');
    await page.close();
  });
});

describe('calls through the bridge module', () => {
  it('reach the back end and answer its values and its error texts', async () => {
    const { page, errors } = await open(pageUrl.href);
    const answers = await page.evaluate(async () => {
      const b = (window as unknown as ProbeWindow).qorviProbe;
      const info = await b.getBleProtocolInfo();
      await b.logToBackend('[ui-test] hello from the page');
      const failure = await b.invokeCommand('connect_ble_device', {}).catch((e: unknown) => e);
      const unknown = await b.invokeCommand('no_such_command').catch((e: unknown) => e);
      return {
        transport: b.activeTransport()?.kind,
        commands: info.commands.length,
        listFiles: info.commands.find((c) => c.name === 'LIST_FILES'),
        version: await b.getAppVersion(),
        failureType: typeof failure,
        failure: b.errorText(failure),
        unknown,
      };
    });
    expect(answers.transport).toBe('testhost');
    expect(answers.commands).toBeGreaterThan(0);
    expect(answers.listFiles).toMatchObject({
      category: 'File I/O',
      payloadShape: '[ver=0x01][op][TLV 0x80 json_payload]',
      chunkedResponse: true,
    });
    expect(answers.version).toBe('0.1.25');
    expect(answers.failureType).toBe('string');
    expect(answers.failure).toBe(
      'invalid args `deviceId` for command `connect_ble_device`: command connect_ble_device missing required key deviceId',
    );
    expect(answers.unknown).toBe('Command no_such_command not found');
    await host.waitForLine(/^\[ui-test\] hello from the page$/);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('deliver back-end events to the listeners, until they unsubscribe', async () => {
    const { page } = await open(pageUrl.href);
    const heard = await page.evaluate(async () => {
      const b = (window as unknown as ProbeWindow).qorviProbe;
      const emit = (event: string, payload: unknown) =>
        b.activeTransport()!.invoke('plugin:event|emit', { event, payload });
      const got: unknown[] = [];
      let marked: () => void = () => {};
      const marker = new Promise<void>((resolve) => (marked = resolve));
      const unlisten = await b.listenEvent('lan-status', (e) => got.push(e.payload));
      await b.listenEvent('menu://check-for-updates', () => marked());
      await emit('lan-status', { deviceId: 'AA', payload: '1' });
      await emit('ble://snapshot', { isScanning: false });
      await emit('lan-status', { deviceId: 'AA', payload: '3' });
      await unlisten();
      await emit('lan-status', { deviceId: 'AA', payload: '4' });
      // Events travel in order on the one stream: once the marker is in,
      // anything sent before it would be too.
      await emit('menu://check-for-updates', null);
      await marker;
      return got;
    });
    expect(heard).toEqual([
      { deviceId: 'AA', payload: '1' },
      { deviceId: 'AA', payload: '3' },
    ]);
    await page.close();
  });
});

describe('without the token', () => {
  it('refuses calls and the event stream', async () => {
    const origin = pageUrl.origin;
    const token = pageUrl.searchParams.get('token');
    const call = (headers: Record<string, string>) =>
      fetch(`${origin}/ipc`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: JSON.stringify({ cmd: 'debug_log', args: { message: '[ui-test] must not appear' } }),
      });
    const cases: Array<[string, Promise<Response>, number]> = [
      ['a call without a token', call({}), 401],
      ['a call with a wrong token', call({ Authorization: `Bearer ${'0'.repeat(32)}` }), 403],
      [
        'a call with the token in the wrong place',
        fetch(`${origin}/ipc?token=${token}`, { method: 'POST', body: '{}' }),
        401,
      ],
      ['the stream without a token', fetch(`${origin}/events`), 401],
      ['the stream with a wrong token', fetch(`${origin}/events?token=nope`), 403],
    ];
    for (const [name, response, status] of cases) {
      const r = await response;
      expect(r.status, name).toBe(status);
      expect(typeof ((await r.json()) as { err?: unknown }).err, name).toBe('string');
    }
  });

  it('leaves the page with a refusal or, without any token, the plain-browser error', async () => {
    const wrong = await open(`${pageUrl.origin}/?token=${'f'.repeat(32)}`);
    const refusal = await wrong.page.evaluate(async () => {
      const b = (window as unknown as ProbeWindow).qorviProbe;
      await b.logToBackend('[ui-test] must not appear');
      return b.getBleProtocolInfo().then(
        () => 'answered',
        (e: unknown) => b.errorText(e),
      );
    });
    expect(refusal).toBe('The test host refuses this token.');

    const bare = await open(`${pageUrl.origin}/`);
    const guarded = await bare.page.evaluate(async () => {
      const b = (window as unknown as ProbeWindow).qorviProbe;
      return {
        transport: b.activeTransport(),
        error: await b.getBleProtocolInfo().then(
          () => 'answered',
          (e: unknown) => b.errorText(e),
        ),
        plain: b.PLAIN_BROWSER_ERROR,
      };
    });
    expect(guarded.transport).toBeNull();
    expect(guarded.error).toBe(guarded.plain);

    // A call with the token after the refused ones: its line is there, theirs never were.
    const ok = await open(pageUrl.href);
    await ok.page.evaluate(() =>
      (window as unknown as ProbeWindow).qorviProbe.logToBackend('[ui-test] after refusals'),
    );
    await host.waitForLine(/^\[ui-test\] after refusals$/);
    expect(host.stdout).not.toContain('must not appear');
    for (const p of [wrong.page, bare.page, ok.page]) await p.close();
  });
});
