import { createHash } from 'node:crypto';

import { describe, expect, it, vi } from 'vitest';

import { CLOUD_APP_CLIENT_ID, CLOUD_AUTH_BASE, STORAGE_KEYS } from '../../src/constants/storage-keys';
import type { AuthCallback } from '../../src/bridge/types';
import { createCloudSessionController, type CloudSessionState } from '../../src/interface-cloud/session-controller';
import type { CloudSession } from '../../src/interface-cloud/session-storage';
import { fakeClock, fetchRecorder, json, lineLog, memoryRecords, settle, type Answer } from './cloud-fakes';

const NOW = 1_700_000_000_000;
const SESSION_KEY = STORAGE_KEYS.cloudSession;
const MINUTE = 60_000;

const session = (over: Partial<CloudSession> = {}): CloudSession => ({
  accessToken: 'old-access',
  refreshToken: 'old-refresh',
  idToken: 'old-id',
  expiresAt: NOW + 3_600_000,
  updatedAt: NOW - 1000,
  ...over,
});

interface Options {
  stored?: unknown;
  answers?: Answer[];
}

/** A controller over fakes; `callback` settles the redirect listener the hosted sign-in waits on. */
function fixture({ stored, answers = [json(500, {})] }: Options = {}) {
  const net = fetchRecorder(...answers);
  const records = memoryRecords(stored === undefined ? {} : { [SESSION_KEY]: JSON.stringify(stored) });
  const clock = fakeClock(NOW);
  const { log, lines } = lineLog();
  const events: string[] = [];
  const opened: string[] = [];
  let answer: { resolve(c: AuthCallback): void; reject(e: unknown): void } | null = null;
  let counter = 0;
  const controller = createCloudSessionController({
    fetch: (url, init) => {
      events.push(`fetch ${url}`);
      return net.fetch(url, init);
    },
    records,
    clock,
    random: (n) => Uint8Array.from({ length: n }, () => counter++ % 256),
    openUrl: async (url) => {
      events.push('open');
      opened.push(url);
    },
    waitForCloudAuthCallback: (port, timeoutMs) => {
      events.push(`listen ${port} ${timeoutMs}`);
      return new Promise((resolve, reject) => (answer = { resolve, reject }));
    },
    log,
  });
  const state = () => controller.store.getState();
  return {
    controller,
    net,
    records,
    clock,
    lines,
    events,
    opened,
    state,
    set: (patch: Partial<CloudSessionState>) => controller.store.setState(patch),
    grants: () => net.requests.filter((r) => r.url === `${CLOUD_AUTH_BASE}/oauth2/token`),
    /** The hosted page's own parameters, as the browser would see them. */
    page: () => new URL(opened.at(-1) ?? ''),
    callback: (query: string) => answer?.resolve({ path: '/auth/callback', query }),
    callbackFails: (e: unknown) => answer?.reject(e),
  };
}

const storedSession = (f: ReturnType<typeof fixture>) => {
  const text = f.records.values.get(SESSION_KEY);
  return text === undefined ? null : (JSON.parse(text) as unknown);
};

describe('the stored session', () => {
  it('is read when the controller starts', () => {
    expect(fixture({ stored: { accessToken: 'a', updatedAt: 5 } }).state().session).toEqual({
      accessToken: 'a',
      refreshToken: null,
      idToken: null,
      expiresAt: null,
      updatedAt: 5,
    });
    expect(fixture({ stored: { accessToken: 'a', refreshToken: 'r' } }).state().session?.updatedAt).toBe(NOW);
    expect(fixture({ stored: { accessToken: ' ' } }).state().session).toBeNull();
  });

  it('is saved by setSession and removed by clearSession, which says so', () => {
    const f = fixture();
    f.controller.setSession(session());
    expect(storedSession(f)).toEqual(session());
    f.controller.clearSession();
    expect(f.state()).toMatchObject({ session: null, message: 'Cloud session cleared.' });
    expect(f.records.values.has(SESSION_KEY)).toBe(false);
    expect(f.net.requests).toEqual([]);
  });
});

describe('the form checks', () => {
  type Op =
    | 'handleSignInSubmit'
    | 'handleSignUpSubmit'
    | 'handleConfirmSubmit'
    | 'handleForgotPasswordSubmit'
    | 'handleForgotPasswordConfirm';
  const rows: [Op, Partial<CloudSessionState>, string][] = [
    ['handleSignInSubmit', { usernameInput: ' ', passwordInput: 'secret1' }, 'Enter your email and password.'],
    ['handleSignInSubmit', { usernameInput: 'a@b', passwordInput: '' }, 'Enter your email and password.'],
    ['handleSignUpSubmit', { usernameInput: 'a@b', passwordInput: '' }, 'Enter your email and password.'],
    [
      'handleSignUpSubmit',
      { usernameInput: 'a@b', passwordInput: '12345', passwordConfirmInput: '1234' },
      'Passwords do not match.',
    ],
    [
      'handleSignUpSubmit',
      { usernameInput: 'a@b', passwordInput: '12345', passwordConfirmInput: '12345' },
      'Password must be at least 6 characters.',
    ],
    // Six characters, of which some take two code units: long enough.
    [
      'handleConfirmSubmit',
      { usernameInput: 'a@b', confirmCodeInput: '  ' },
      'Enter the confirmation code from your email.',
    ],
    [
      'handleConfirmSubmit',
      { usernameInput: '', signUpEmail: '', confirmCodeInput: '123456' },
      'Enter the confirmation code from your email.',
    ],
    ['handleForgotPasswordSubmit', { usernameInput: '  ' }, 'Enter your email to receive a reset code.'],
    [
      'handleForgotPasswordConfirm',
      { signUpEmail: 'a@b', confirmCodeInput: '' },
      'Enter the reset code from your email.',
    ],
    [
      'handleForgotPasswordConfirm',
      { signUpEmail: 'a@b', confirmCodeInput: '1', passwordInput: '' },
      'Enter a new password.',
    ],
    [
      'handleForgotPasswordConfirm',
      { signUpEmail: 'a@b', confirmCodeInput: '1', passwordInput: 'abcdef', passwordConfirmInput: 'abcdeg' },
      'Passwords do not match.',
    ],
    [
      'handleForgotPasswordConfirm',
      { signUpEmail: 'a@b', confirmCodeInput: '1', passwordInput: '😀😀😀', passwordConfirmInput: '😀😀😀' },
      'Password must be at least 6 characters.',
    ],
  ];

  it.each(rows)('%s with %j says %s, also while busy, and sends nothing', async (op, fields, text) => {
    for (const busy of [false, true]) {
      const f = fixture();
      f.set({ ...fields, busy });
      let stopped = 0;
      await f.controller[op]({ preventDefault: () => void stopped++ });
      expect(f.state().message).toBe(text);
      expect(stopped).toBe(1);
      expect(f.net.requests).toEqual([]);
    }
  });

  it('do nothing while busy once the checks pass', async () => {
    const f = fixture();
    f.set({ usernameInput: 'a@b', passwordInput: 'secret1', busy: true, message: 'other' });
    await f.controller.handleSignInSubmit();
    expect(f.state().message).toBe('other');
    expect(f.net.requests).toEqual([]);
  });
});

const signedIn = (refresh = true) =>
  json(200, {
    AuthenticationResult: {
      AccessToken: 'new-access',
      ...(refresh ? { RefreshToken: 'new-refresh' } : {}),
      ExpiresIn: 3600,
    },
  });
const target = (headers: Record<string, string>) => headers['X-Amz-Target']?.split('.')[1];

describe('the form operations', () => {
  it.each([
    {
      name: 'sign-in with a refresh token',
      op: 'handleSignInSubmit' as const,
      fields: { usernameInput: ' a@b ', passwordInput: ' pw 123 ' },
      answers: [signedIn()],
      progress: 'Signing in...',
      sent: [
        ['InitiateAuth', { AuthFlow: 'USER_PASSWORD_AUTH', AuthParameters: { USERNAME: 'a@b', PASSWORD: ' pw 123 ' } }],
      ],
      want: { message: 'Signed in. Session will stay active automatically.', passwordInput: '', view: 'sign-in' },
      signedIn: true,
    },
    {
      name: 'sign-in without one',
      op: 'handleSignInSubmit' as const,
      fields: { usernameInput: 'a@b', passwordInput: 'pw' },
      answers: [signedIn(false)],
      progress: 'Signing in...',
      sent: [['InitiateAuth', { AuthFlow: 'USER_PASSWORD_AUTH', AuthParameters: { USERNAME: 'a@b', PASSWORD: 'pw' } }]],
      want: { message: 'Signed in.' },
      signedIn: true,
    },
    {
      name: 'sign-up confirmed at once',
      op: 'handleSignUpSubmit' as const,
      fields: {
        view: 'create-account' as const,
        usernameInput: 'a@b ',
        passwordInput: 'secret1',
        passwordConfirmInput: 'secret1',
        confirmCodeInput: 'x',
      },
      answers: [json(200, { UserConfirmed: true }), signedIn()],
      progress: 'Creating account...',
      sent: [
        ['SignUp', { Username: 'a@b', Password: 'secret1', UserAttributes: [{ Name: 'email', Value: 'a@b' }] }],
        ['InitiateAuth', { AuthFlow: 'USER_PASSWORD_AUTH', AuthParameters: { USERNAME: 'a@b', PASSWORD: 'secret1' } }],
      ],
      want: {
        view: 'sign-in',
        message: 'Account created and signed in.',
        signUpEmail: 'a@b',
        passwordInput: '',
        passwordConfirmInput: '',
        confirmCodeInput: '',
      },
      signedIn: true,
    },
    {
      name: 'sign-up awaiting its code',
      op: 'handleSignUpSubmit' as const,
      fields: {
        view: 'create-account' as const,
        usernameInput: 'a@b',
        passwordInput: 'secret1',
        passwordConfirmInput: 'secret1',
      },
      answers: [json(200, { UserConfirmed: false })],
      progress: 'Creating account...',
      sent: [['SignUp', { Username: 'a@b', Password: 'secret1', UserAttributes: [{ Name: 'email', Value: 'a@b' }] }]],
      want: {
        view: 'confirm-code',
        message: 'Check your email for a 6-digit confirmation code.',
        signUpEmail: 'a@b',
        passwordInput: 'secret1',
        passwordConfirmInput: '',
      },
      signedIn: false,
    },
    {
      name: 'confirmation',
      op: 'handleConfirmSubmit' as const,
      fields: {
        view: 'confirm-code' as const,
        signUpEmail: 'a@b',
        usernameInput: 'other@b',
        passwordInput: 'secret1',
        confirmCodeInput: ' 123456 ',
      },
      answers: [json(200, {}), signedIn()],
      progress: 'Confirming account...',
      sent: [
        ['ConfirmSignUp', { Username: 'a@b', ConfirmationCode: '123456' }],
        ['InitiateAuth', { AuthFlow: 'USER_PASSWORD_AUTH', AuthParameters: { USERNAME: 'a@b', PASSWORD: 'secret1' } }],
      ],
      want: {
        view: 'sign-in',
        message: 'Account confirmed and signed in. Welcome!',
        passwordInput: '',
        confirmCodeInput: '',
      },
      signedIn: true,
    },
    {
      name: 'a reset code asked for',
      op: 'handleForgotPasswordSubmit' as const,
      fields: {
        view: 'forgot-password' as const,
        usernameInput: ' a@b ',
        passwordInput: 'x',
        passwordConfirmInput: 'y',
        confirmCodeInput: 'z',
      },
      answers: [json(200, {})],
      progress: 'Sending reset code...',
      sent: [['ForgotPassword', { Username: 'a@b' }]],
      want: {
        view: 'forgot-confirm',
        message: 'A 6-digit reset code was sent to a@b.',
        signUpEmail: 'a@b',
        passwordInput: '',
        passwordConfirmInput: '',
        confirmCodeInput: '',
      },
      signedIn: false,
    },
    {
      name: 'a password reset',
      op: 'handleForgotPasswordConfirm' as const,
      fields: {
        view: 'forgot-confirm' as const,
        usernameInput: 'a@b',
        passwordInput: 'newpass',
        passwordConfirmInput: 'newpass',
        confirmCodeInput: '42',
      },
      answers: [json(200, {}), signedIn()],
      progress: 'Resetting password...',
      sent: [
        ['ConfirmForgotPassword', { Username: 'a@b', ConfirmationCode: '42', Password: 'newpass' }],
        ['InitiateAuth', { AuthFlow: 'USER_PASSWORD_AUTH', AuthParameters: { USERNAME: 'a@b', PASSWORD: 'newpass' } }],
      ],
      want: {
        view: 'sign-in',
        message: 'Password reset and signed in. Welcome back!',
        passwordInput: '',
        passwordConfirmInput: '',
        confirmCodeInput: '',
      },
      signedIn: true,
    },
  ])('$name', async ({ op, fields, answers, progress, sent, want, signedIn: hasSession }) => {
    const f = fixture({ answers });
    f.set(fields);
    const seenMessages: (string | null)[] = [];
    f.net.hold();
    const running = f.controller[op]();
    await settle();
    seenMessages.push(f.state().message);
    expect(f.state().busy).toBe(true);
    f.net.release();
    await running;
    expect(seenMessages).toEqual([progress]);
    expect(f.net.requests.map((r) => [target(r.headers), JSON.parse(r.body)])).toEqual(
      sent.map(([name, body]) => [name, { ClientId: CLOUD_APP_CLIENT_ID, ...(body as object) }]),
    );
    expect(f.state()).toMatchObject({ ...want, busy: false });
    expect(f.state().session?.accessToken ?? null).toBe(hasSession ? 'new-access' : null);
    expect((storedSession(f) as CloudSession | null)?.accessToken ?? null).toBe(hasSession ? 'new-access' : null);
  });

  it('end a failure as the message, keeping the session and the fields', async () => {
    const f = fixture({
      stored: session(),
      answers: [json(200, {}), json(400, { message: 'Incorrect username or password.' })],
    });
    f.set({ signUpEmail: 'a@b', passwordInput: 'secret1', confirmCodeInput: '9' });
    await f.controller.handleConfirmSubmit();
    expect(f.state()).toMatchObject({
      message: 'Incorrect username or password.',
      busy: false,
      passwordInput: 'secret1',
      confirmCodeInput: '9',
      session: session(),
    });
  });

  it.each([
    ['handleCreateAccount', 'create-account', { passwordInput: '', passwordConfirmInput: '', confirmCodeInput: 'c' }],
    ['handleForgotPassword', 'forgot-password', { passwordInput: '', passwordConfirmInput: '', confirmCodeInput: '' }],
  ] as const)('%s opens %s even while busy', (op, view, cleared) => {
    const f = fixture();
    f.set({
      busy: true,
      message: 'm',
      passwordInput: 'p',
      passwordConfirmInput: 'q',
      confirmCodeInput: 'c',
      usernameInput: 'a@b',
    });
    f.controller[op]();
    expect(f.state()).toMatchObject({ view, message: null, usernameInput: 'a@b', ...cleared });
  });
});

const exchangeReply = (refresh: boolean) =>
  json(200, {
    access_token: 'hosted-access',
    ...(refresh ? { refresh_token: 'hosted-refresh' } : {}),
    id_token: 'hosted-id',
    expires_in: 3600,
  });

describe('the hosted sign-in', () => {
  it('listens before it opens the page, and trades the code with the verifier of the challenge', async () => {
    const f = fixture({ answers: [exchangeReply(true)] });
    const { running } = await hostedStart(f);
    expect(f.state()).toMatchObject({ busy: true, message: 'Opening cloud sign-in...' });
    expect(f.events).toEqual(['listen 43917 300000', 'open']);
    const page = f.page();
    expect(`${page.origin}${page.pathname}`).toBe(`${CLOUD_AUTH_BASE}/login`);
    expect([...page.searchParams.keys()]).toEqual([
      'client_id',
      'response_type',
      'scope',
      'redirect_uri',
      'state',
      'code_challenge_method',
      'code_challenge',
    ]);
    expect(page.searchParams.get('state')).toMatch(/^[A-Za-z0-9._~-]{32}$/);
    f.callback(`code=C&state=${encodeURIComponent(page.searchParams.get('state') ?? '')}`);
    await running;
    const [grant] = f.grants();
    const form = new URLSearchParams(grant?.body);
    expect([...form.keys()]).toEqual(['grant_type', 'client_id', 'code', 'redirect_uri', 'code_verifier']);
    expect(form.get('code')).toBe('C');
    expect(form.get('code_verifier')).toMatch(/^[A-Za-z0-9._~-]{64}$/);
    expect(
      createHash('sha256')
        .update(form.get('code_verifier') ?? '')
        .digest('base64url'),
    ).toBe(page.searchParams.get('code_challenge'));
    expect(f.state()).toMatchObject({
      busy: false,
      message: 'Cloud sign-in complete. Session will stay active automatically.',
    });
    expect(storedSession(f)).toMatchObject({
      accessToken: 'hosted-access',
      refreshToken: 'hosted-refresh',
      idToken: 'hosted-id',
    });
  });

  it('opens the sign-up page for mode "create"', async () => {
    const f = fixture();
    await hostedStart(f, 'create');
    expect(f.state().message).toBe('Opening cloud account creation...');
    expect(f.page().pathname).toBe('/signup');
  });

  it.each([
    ['a state that differs', () => 'code=C&state=other', 'Cloud callback state mismatch. Please retry sign-in.'],
    ['no state', () => 'code=C', 'Cloud callback state mismatch. Please retry sign-in.'],
    ['an empty state', () => 'code=C&state=', 'Cloud callback state mismatch. Please retry sign-in.'],
    ['no code', (s: string) => `state=${s}`, 'Cloud callback did not return an authorization code.'],
    ['an empty code', (s: string) => `state=${s}&code=`, 'Cloud callback did not return an authorization code.'],
    ['an error alone', (s: string) => `error=access_denied&state=${s}&code=C`, 'access_denied'],
    [
      'an error with its description',
      () => 'error=access_denied&error_description=User+cancelled%20the%20sign-in',
      'access_denied: User cancelled the sign-in',
    ],
  ])('ends on %s without a token request', async (_, query, text) => {
    const f = fixture({ answers: [exchangeReply(true)] });
    const { running } = await hostedStart(f);
    f.callback(query(f.page().searchParams.get('state') ?? ''));
    await running;
    expect(f.state()).toMatchObject({ message: text, busy: false, session: null });
    expect(f.grants()).toEqual([]);
  });

  it('takes the first of repeated parameters and a percent-encoded state', async () => {
    const f = fixture({ answers: [exchangeReply(false)] });
    const { running } = await hostedStart(f);
    const state = f.page().searchParams.get('state') ?? '';
    const encoded = [...state].map((c) => `%${c.charCodeAt(0).toString(16).padStart(2, '0')}`).join('');
    f.callback(`code=first&state=${encoded}&code=second&state=x`);
    await running;
    expect(new URLSearchParams(f.grants()[0]?.body).get('code')).toBe('first');
    expect(f.state().message).toBe('Cloud sign-in complete. This account did not return a refresh token.');
  });

  it.each([
    ['the time-out', 'Timed out waiting for cloud auth callback.'],
    ['a request that is not a GET', 'Invalid callback request received.'],
  ])("ends on the listener's text for %s", async (_, text) => {
    const f = fixture();
    const { running } = await hostedStart(f);
    f.callbackFails(text);
    await running;
    expect(f.state()).toMatchObject({ message: text, busy: false });
  });

  it('ends on a refused code exchange and does not start while busy', async () => {
    const f = fixture({ answers: [json(400, { error: 'invalid_grant' })] });
    f.set({ busy: true });
    await f.controller.startHostedAuth('sign-in');
    expect(f.events).toEqual([]);
    f.set({ busy: false });
    const { running } = await hostedStart(f);
    f.callback(`code=C&state=${f.page().searchParams.get('state')}`);
    await running;
    expect(f.state()).toMatchObject({ message: 'Cloud token exchange failed (400).', busy: false, session: null });
  });
});

/** Starts a hosted sign-in and waits until the page is open (the challenge's digest runs off the thread). */
async function hostedStart(f: ReturnType<typeof fixture>, mode = 'sign-in'): Promise<{ running: Promise<void> }> {
  const running = f.controller.startHostedAuth(mode);
  await vi.waitFor(() => expect(f.events).toContain('open'));
  return { running };
}

describe('the refresh', () => {
  const refreshFields = (refresh: string) =>
    `grant_type=refresh_token&client_id=${CLOUD_APP_CLIENT_ID}&refresh_token=${refresh}`;

  it('sends the refresh grant and keeps the previous tokens the reply lacks', async () => {
    const f = fixture({ stored: session(), answers: [json(200, { access_token: 'new-access', expires_in: 'soon' })] });
    expect(await f.controller.refreshSession()).toBe(true);
    expect(f.grants().map((r) => [r.headers['Content-Type'], r.body])).toEqual([
      ['application/x-www-form-urlencoded', refreshFields('old-refresh')],
    ]);
    expect(f.state()).toMatchObject({
      session: {
        accessToken: 'new-access',
        refreshToken: 'old-refresh',
        idToken: 'old-id',
        expiresAt: null,
        updatedAt: NOW,
      },
      message: 'Cloud session refreshed successfully.',
      busy: false,
    });
    expect(storedSession(f)).toEqual(f.state().session);
  });

  it('takes new tokens and the lifetime when the reply has them, silently', async () => {
    const f = fixture({
      stored: session(),
      answers: [json(200, { access_token: 'A2', refresh_token: 'R2', id_token: 'I2', expires_in: 3600 })],
    });
    f.set({ message: 'before' });
    expect(await f.controller.refreshSession(true)).toBe(true);
    expect(f.state().session).toEqual({
      accessToken: 'A2',
      refreshToken: 'R2',
      idToken: 'I2',
      expiresAt: NOW + 3_600_000,
      updatedAt: NOW,
    });
    expect(f.state().message).toBe('before');
  });

  it.each([
    [400, 'bad request', true],
    [401, '', true],
    [500, '{"error":"INVALID_GRANT"}', true],
    [500, 'server error', false],
    [503, 'Invalid_Grant_Type', true],
  ])('answered %i %j ends the session: %s', async (status, body, ends) => {
    for (const silent of [true, false]) {
      const f = fixture({ stored: session(), answers: [{ status, body }] });
      expect(await f.controller.refreshSession(silent)).toBe(false);
      const expired = 'Cloud session expired. Reopening sign-in...';
      const failed = `Cloud token refresh failed (${status}).`;
      expect(f.state().message).toBe(silent ? (ends ? expired : null) : failed);
      expect(f.state().session).toEqual(ends ? null : session());
      expect(f.records.values.has(SESSION_KEY)).toBe(!ends);
      await f.clock.advance(249);
      expect(f.events.filter((e) => e.startsWith('listen'))).toEqual([]);
      await f.clock.advance(1);
      const listened = () => f.events.filter((e) => e.startsWith('listen'));
      if (ends) {
        await vi.waitFor(() => expect(listened()).toEqual(['listen 43917 300000']));
        await vi.waitFor(() => expect(f.page().pathname).toBe('/login'));
      } else {
        expect(listened()).toEqual([]);
      }
    }
  });

  it.each([
    ['no access token', json(200, { refresh_token: 'R2' })],
    ['a body that is not JSON', { status: 200, body: 'ok' }],
  ])('fails on a reply with %s', async (_, reply) => {
    const f = fixture({ stored: session(), answers: [reply] });
    expect(await f.controller.refreshSession()).toBe(false);
    expect(f.state()).toMatchObject({
      message: 'Cloud token refresh did not return an access token.',
      session: session(),
      busy: false,
    });
  });

  it('sends one grant for two refreshes at once, and none without a refresh token', async () => {
    const f = fixture({ stored: session(), answers: [json(200, { access_token: 'A2' })] });
    f.net.hold();
    const first = f.controller.refreshSession();
    const second = f.controller.refreshSession(true);
    f.net.release();
    expect([await first, await second]).toEqual([true, false]);
    expect(f.grants()).toHaveLength(1);

    const none = fixture({ stored: session({ refreshToken: null }) });
    expect(await none.controller.refreshSession()).toBe(false);
    expect(none.net.requests).toEqual([]);
  });
});

describe('the automatic refresh', () => {
  const refreshed = json(200, { access_token: 'A2', expires_in: 3600 });

  it('refreshes at once a session with 4 minutes left', async () => {
    const f = fixture({ stored: session({ expiresAt: NOW + 4 * MINUTE }), answers: [refreshed] });
    f.controller.start();
    await settle();
    expect(f.grants()).toHaveLength(1);
    expect(f.state().session?.accessToken).toBe('A2');
    await f.clock.advance(10 * MINUTE);
    expect(f.grants()).toHaveLength(1);
    f.controller.dispose();
  });

  it('refreshes a session with 6 minutes left at the next minute check', async () => {
    const f = fixture({ stored: session({ expiresAt: NOW + 6 * MINUTE }), answers: [refreshed] });
    f.controller.start();
    await f.clock.advance(MINUTE - 1);
    expect(f.grants()).toHaveLength(0);
    await f.clock.advance(1);
    expect(f.grants()).toHaveLength(1);
    f.controller.dispose();
  });

  it('never refreshes a session without an expiry, and stops when the session changes or the provider goes', async () => {
    const noExpiry = fixture({
      stored: { accessToken: 'a', refreshToken: 'r', expiresAt: '1700000000000' },
      answers: [refreshed],
    });
    noExpiry.controller.start();
    await noExpiry.clock.advance(60 * MINUTE);
    expect(noExpiry.net.requests).toEqual([]);

    const cleared = fixture({ stored: session({ expiresAt: NOW + 6 * MINUTE }), answers: [refreshed] });
    cleared.controller.start();
    cleared.controller.clearSession();
    await cleared.clock.advance(10 * MINUTE);
    expect(cleared.net.requests).toEqual([]);

    const gone = fixture({ stored: session({ expiresAt: NOW + 6 * MINUTE }), answers: [refreshed] });
    gone.controller.start();
    gone.controller.dispose();
    await gone.clock.advance(10 * MINUTE);
    expect(gone.net.requests).toEqual([]);
    expect(gone.clock.pending()).toBe(0);
  });

  it('refreshes a session whose new lifetime is below the margin once a minute, not without end', async () => {
    const short = json(200, { access_token: 'A2', expires_in: 60 });
    const f = fixture({ stored: session({ expiresAt: NOW + MINUTE }), answers: [short] });
    f.controller.start();
    await settle();
    expect(f.grants()).toHaveLength(1);
    await f.clock.advance(MINUTE);
    expect(f.grants()).toHaveLength(2);
    f.controller.dispose();
  });

  it('keeps a session that a server failure did not end, and tries again a minute later', async () => {
    const f = fixture({ stored: session({ expiresAt: NOW + 2 * MINUTE }), answers: [{ status: 502 }, refreshed] });
    f.controller.start();
    await settle();
    expect(f.state().session?.accessToken).toBe('old-access');
    await f.clock.advance(MINUTE);
    expect(f.grants()).toHaveLength(2);
    expect(f.state().session?.accessToken).toBe('A2');
    f.controller.dispose();
  });
});

it('logs no token, password, code or verifier', async () => {
  const f = fixture({
    stored: session({ expiresAt: NOW + MINUTE }),
    answers: [
      { status: 400, body: 'invalid_grant' },
      json(200, { access_token: 'hosted-access', refresh_token: 'hosted-refresh', id_token: 'hosted-id' }),
      signedIn(),
    ],
  });
  f.controller.start();
  await settle();
  await f.clock.advance(250);
  await vi.waitFor(() => expect(f.events).toContain('open'));
  f.callback(`code=the-code-123&state=${f.page().searchParams.get('state')}`);
  await settle();
  f.set({ usernameInput: 'a@b', passwordInput: 'hunter22' });
  await f.controller.handleSignInSubmit();
  f.controller.dispose();
  expect(f.state().session?.accessToken).toBe('new-access');
  const verifier = new URLSearchParams(f.grants()[1]?.body).get('code_verifier') ?? '';
  const secrets = [
    'old-access',
    'old-refresh',
    'old-id',
    'hosted-access',
    'hosted-refresh',
    'hosted-id',
    'new-access',
    'new-refresh',
    'hunter22',
    'the-code-123',
    verifier,
  ];
  expect(f.lines.length).toBeGreaterThan(0);
  for (const line of f.lines) for (const secret of secrets) expect(line).not.toContain(secret);
});
