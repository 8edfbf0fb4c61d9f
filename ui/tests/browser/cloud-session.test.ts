// The cloud session in Chromium against qorvi-testhost (the page's test
// build) with qorvi-sim-cloud as the cloud API: the page's own calls to the
// sign-in host go to ".invalid" addresses, answered here through the
// browser's request routing as the real host would (with its CORS answers);
// every other address off 127.0.0.0/8 is refused and counted. The redirect
// listener's port is fixed, so these cases run one after another.

import { createHash } from 'node:crypto';

import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Request, Route } from 'playwright-core';

import { addProbe, launchChromium, openWithStorage, TestHost, type ProbeWindow } from './harness';
import { SimCloud, type SimRoute } from './sim-cloud';

// The settings as the page's test build has them.
(globalThis as { QORVI_TEST_SWITCHES?: boolean }).QORVI_TEST_SWITCHES = true;
const { CLOUD_APP_CLIENT_ID, CLOUD_AUTH_BASE, STORAGE_KEYS } = await import('../../src/constants/storage-keys');

const SESSION_KEY = STORAGE_KEYS.cloudSession;
const TOKEN_ENDPOINT = `${CLOUD_AUTH_BASE}/oauth2/token`;

const ROUTES: SimRoute[] = [
  {
    method: 'GET',
    target: '/api/hardware/tokens',
    headers: [['Content-Type', 'application/json']],
    body: '{"tokens":[]}',
  },
  { method: 'GET', target: '/api/devices', headers: [['Content-Type', 'application/json']], body: '{"devices":[]}' },
  {
    method: 'GET',
    target: '/api/storage/files?prefix=mp3s%2F',
    headers: [['Content-Type', 'application/json']],
    body: '{"files":[]}',
  },
];

let browser: Awaited<ReturnType<typeof launchChromium>>;
let cloud: SimCloud;
let host: TestHost;
let url: URL;
/** Requests the page made to an address off loopback that no route answers. */
let leaked: string[] = [];
/** Form bodies the token endpoint received, in order. */
let grants: URLSearchParams[] = [];
let tokenAnswers: Array<{ status: number; body: unknown }> = [];

const isLoopback = (address: string) => /^(https?|wss?):\/\/127\.\d+\.\d+\.\d+(:\d+)?\//.test(address);

async function answerTokenEndpoint(route: Route, request: Request): Promise<void> {
  const origin = (await request.headerValue('origin')) ?? '*';
  const cors = {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Allow-Methods': 'POST, OPTIONS',
    'Access-Control-Allow-Headers': 'content-type',
    Vary: 'Origin',
  };
  if (request.method() === 'OPTIONS') {
    await route.fulfill({ status: 204, headers: cors });
    return;
  }
  if (request.url() !== TOKEN_ENDPOINT || request.method() !== 'POST') {
    await route.fulfill({ status: 404, headers: cors, body: 'Not Found' });
    return;
  }
  grants.push(new URLSearchParams(request.postData() ?? ''));
  const answer = tokenAnswers.shift() ?? { status: 500, body: { error: 'unscripted' } };
  await route.fulfill({
    status: answer.status,
    headers: { ...cors, 'Content-Type': 'application/json;charset=UTF-8' },
    body: JSON.stringify(answer.body),
  });
}

beforeAll(async () => {
  expect(new URL(CLOUD_AUTH_BASE).hostname).toMatch(/\.invalid$/);
  cloud = await SimCloud.start(ROUTES);
  ({ host, url } = await TestHost.start({
    args: ['--origin', `cloud=${cloud.origin}`, '--ca-file', cloud.caFile],
    testBuild: true,
  }));
  browser = await launchChromium();
  // Later routes are asked first: the sign-in host, then everything else off loopback.
  await browser.context.route(
    (u) => !isLoopback(u.href),
    (route) => {
      leaked.push(route.request().url());
      return route.abort();
    },
  );
  await browser.context.route(`${CLOUD_AUTH_BASE}/**`, answerTokenEndpoint);
});

afterEach(() => {
  expect(leaked).toEqual([]);
  leaked = [];
  grants = [];
  tokenAnswers = [];
});

afterAll(async () => {
  await browser?.close();
  expect(await host?.stop(), host?.stderr).toBe(0);
  await cloud?.stop();
});

/** A session record as an earlier version stored it, unsealed, with 4 minutes left. */
const plaintextSession = () =>
  JSON.stringify({
    accessToken: 'stale-access',
    refreshToken: 'stale-refresh',
    idToken: 'stale-id',
    expiresAt: Date.now() + 4 * 60_000,
    updatedAt: Date.now() - 3_600_000,
  });

/** The stored session as the page's sealed records unseal it, or null. */
async function unsealedSession(page: import('playwright-core').Page): Promise<unknown> {
  await addProbe(page);
  return page.evaluate(async (key) => {
    const w = window as unknown as ProbeWindow;
    await w.qorviStores.primeProtectedRecords();
    const text = w.qorviStores.readProtected(key as 'qorvi_cloud_session');
    return text === null ? null : (JSON.parse(text) as unknown);
  }, SESSION_KEY);
}

type Seen = { method: string; target: string; headers: Array<[string, string]> };

describe('the stored cloud session', () => {
  it('is refreshed at once, stored sealed, and its new token reads the account', async () => {
    tokenAnswers.push({
      status: 200,
      body: { access_token: 'fresh-access', id_token: 'fresh-id', expires_in: 3600, token_type: 'Bearer' },
    });
    const { page, errors } = await openWithStorage(browser.context, url, { [SESSION_KEY]: plaintextSession() });

    await expect.poll(() => grants.length).toBe(1);
    expect([...grants[0]!.entries()]).toEqual([
      ['grant_type', 'refresh_token'],
      ['client_id', CLOUD_APP_CLIENT_ID],
      ['refresh_token', 'stale-refresh'],
    ]);

    const bearerOf = (r: Seen) => r.headers.find(([n]) => n.toLowerCase() === 'authorization')?.[1];
    const withNewToken = async () =>
      ((await cloud.requests()) as Seen[])
        .filter((r) => bearerOf(r) === 'Bearer fresh-access')
        .map((r) => `${r.method} ${r.target}`)
        .sort();
    await expect
      .poll(withNewToken)
      .toEqual(['GET /api/devices', 'GET /api/hardware/tokens', 'GET /api/storage/files?prefix=mp3s%2F']);

    await expect
      .poll(() => page.evaluate((key) => localStorage.getItem(key), SESSION_KEY))
      .toMatch(/^\{"qorviSealed":"[^"]+"\}$/);
    const sealed = (await page.evaluate((key) => localStorage.getItem(key), SESSION_KEY)) ?? '';
    expect(sealed).not.toContain('fresh-access');
    expect(await unsealedSession(page)).toMatchObject({
      accessToken: 'fresh-access',
      refreshToken: 'stale-refresh',
      idToken: 'fresh-id',
    });
    expect(errors).toEqual([]);
    await page.close();
  });

  it('ends when the refresh is refused, and the browser sign-in renews it', async () => {
    tokenAnswers.push(
      { status: 400, body: { error: 'invalid_grant' } },
      {
        status: 200,
        body: {
          access_token: 'hosted-access',
          refresh_token: 'hosted-refresh',
          id_token: 'hosted-id',
          expires_in: 3600,
        },
      },
    );
    const seenOpens = host.stdout.split('\n').filter((l) => / open /.test(l)).length;
    const {
      page,
      errors,
      console: lines,
    } = await openWithStorage(browser.context, url, { [SESSION_KEY]: plaintextSession() });
    await expect.poll(() => grants.length).toBe(1);
    await expect.poll(() => page.evaluate((key) => localStorage.getItem(key), SESSION_KEY)).toBeNull();

    // 250 ms later the hosted sign-in page is opened in the system browser.
    const escaped = CLOUD_AUTH_BASE.replace(/[.]/g, '\\.');
    await expect
      .poll(() => host.stdout.split('\n').filter((l) => new RegExp(`open ${escaped}/login\\?`).test(l)).length)
      .toBe(seenOpens + 1);
    const opened =
      host.stdout
        .split('\n')
        .filter((l) => new RegExp(`open ${escaped}/login\\?`).test(l))
        .at(-1) ?? '';
    const address = new URL(opened.slice(opened.indexOf('open ') + 5));
    const state = address.searchParams.get('state') ?? '';
    const challenge = address.searchParams.get('code_challenge') ?? '';
    expect(address.searchParams.get('redirect_uri')).toBe('http://127.0.0.1:43917/auth/callback');

    // The user signs in; the sign-in host sends the browser back to the listener.
    const tab = await browser.context.newPage();
    const callback = `http://127.0.0.1:43917/auth/callback?code=C&state=${encodeURIComponent(state)}`;
    await expect
      .poll(async () => {
        try {
          return (await tab.goto(callback))?.ok() ?? false;
        } catch {
          return false;
        }
      })
      .toBe(true);
    await expect.poll(() => tab.locator('h2').textContent()).toBe('Qorvi sign-in complete.');

    await expect.poll(() => grants.length).toBe(2);
    const exchange = grants[1]!;
    expect([...exchange.keys()]).toEqual(['grant_type', 'client_id', 'code', 'redirect_uri', 'code_verifier']);
    expect(exchange.get('grant_type')).toBe('authorization_code');
    expect(exchange.get('code')).toBe('C');
    expect(
      createHash('sha256')
        .update(exchange.get('code_verifier') ?? '')
        .digest('base64url'),
    ).toBe(challenge);

    await expect
      .poll(() => page.evaluate((key) => localStorage.getItem(key), SESSION_KEY))
      .toMatch(/^\{"qorviSealed":/);
    expect(await unsealedSession(page)).toMatchObject({ accessToken: 'hosted-access', refreshToken: 'hosted-refresh' });

    // No line of the console or of the back end's output holds a secret.
    const secrets = [
      'stale-access',
      'stale-refresh',
      'hosted-access',
      'hosted-refresh',
      exchange.get('code_verifier') ?? '',
    ];
    for (const line of [...lines, ...host.stdout.split('\n')]) for (const s of secrets) expect(line).not.toContain(s);
    expect(errors).toEqual([]);
    await tab.close();
    await page.close();
  });
});
