import { createHash } from 'node:crypto';

import { describe, expect, it } from 'vitest';

import { CLOUD_APP_CLIENT_ID, CLOUD_AUTH_BASE, CLOUD_USER_POOL_ENDPOINT } from '../../src/constants/storage-keys';
import {
  exchangeAuthorizationCode,
  hostedAuthUrl,
  pkceChallengeFor,
  randomUrlSafeString,
  readTokenExpiry,
  signInWithPassword,
  userPoolRequest,
  type UserPoolOperation,
} from '../../src/interface-cloud/auth';
import { fetchRecorder, json, tokenWith } from './cloud-fakes';

const NOW = 1_700_000_000_000;

describe('token expiry', () => {
  it.each([
    ['no dot', 'abc', null],
    ['a middle part that is not Base64url', 'a.%%%.c', null],
    ['a middle part that is not JSON', tokenWith(null, Buffer.from('not json').toString('base64url')), null],
    ['exp as text', tokenWith({ exp: '1700000000' }), null],
    ['no exp', tokenWith({ sub: 'x' }), null],
    ['a JSON array', tokenWith([1700000000]), null],
    ['exp in seconds', tokenWith({ exp: 1700000000 }), 1700000000000],
    ['Base64url characters and no padding', tokenWith({ exp: 1, n: '\u00ff\u00fe>?' }), 1000],
    ['two parts only', `h.${Buffer.from('{"exp":2}').toString('base64url')}`, 2000],
  ])('%s', (_, token, want) => {
    expect(readTokenExpiry(token)).toBe(want);
  });
});

describe('random strings and the PKCE challenge', () => {
  it('map each byte modulo 66 over the URL-safe alphabet', () => {
    const bytes = new Uint8Array([0, 65, 66, 255, 25, 26, 61, 62, 63, 64]);
    expect(randomUrlSafeString((n) => bytes.slice(0, n), 10)).toBe('A~A5Za9-._');
    let asked = 0;
    expect(randomUrlSafeString((n) => ((asked = n), new Uint8Array(n)))).toHaveLength(64);
    expect(asked).toBe(64);
  });

  it('is the SHA-256 of the verifier in Base64url without padding', async () => {
    expect(await pkceChallengeFor('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe(
      'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    );
  });
});

describe('the hosted sign-in page', () => {
  it.each([
    ['create', 'signup'],
    ['sign-in', 'login'],
    ['anything else', 'login'],
  ])('mode %s opens %s with the parameters in order', (mode, page) => {
    const url = hostedAuthUrl(mode, 'S~t.a_t-e', 'C+/=');
    expect(url).toBe(
      `${CLOUD_AUTH_BASE}/${page}?client_id=${CLOUD_APP_CLIENT_ID}&response_type=code&scope=openid+email+profile` +
        '&redirect_uri=http%3A%2F%2F127.0.0.1%3A43917%2Fauth%2Fcallback&state=S%7Et.a_t-e&code_challenge_method=S256' +
        '&code_challenge=C%2B%2F%3D',
    );
  });
});

describe('the user pool', () => {
  const operations: [UserPoolOperation, Record<string, unknown>, string][] = [
    [
      'InitiateAuth',
      { AuthFlow: 'USER_PASSWORD_AUTH', AuthParameters: { USERNAME: 'a@b', PASSWORD: 'pw' } },
      'Sign-in failed (400).',
    ],
    [
      'SignUp',
      { Username: 'a@b', Password: 'pw', UserAttributes: [{ Name: 'email', Value: 'a@b' }] },
      'Sign-up failed (400).',
    ],
    ['ConfirmSignUp', { Username: 'a@b', ConfirmationCode: '123' }, 'Confirmation failed (400).'],
    ['ForgotPassword', { Username: 'a@b' }, 'Could not send reset code (400).'],
    [
      'ConfirmForgotPassword',
      { Username: 'a@b', ConfirmationCode: '1', Password: 'pw' },
      'Password reset failed (400).',
    ],
  ];

  it.each(operations)('%s posts its target and body with the client id', async (operation, body) => {
    const net = fetchRecorder(json(200, { ok: 1 }));
    expect(await userPoolRequest(net.fetch, operation, body)).toEqual({ ok: 1 });
    expect(net.requests).toEqual([
      {
        url: CLOUD_USER_POOL_ENDPOINT,
        method: 'POST',
        headers: {
          'Content-Type': 'application/x-amz-json-1.1',
          'X-Amz-Target': `AWSCognitoIdentityProviderService.${operation}`,
        },
        body: JSON.stringify({ ClientId: CLOUD_APP_CLIENT_ID, ...body }),
      },
    ]);
  });

  it.each(operations)('%s fails with the reply message, else its own text', async (operation, body, own) => {
    const cases: [{ status: number; body?: string }, string][] = [
      [json(400, { message: 'User does not exist.' }), 'User does not exist.'],
      [json(400, { message: '' }), own],
      [json(400, { message: 7 }), own],
      [{ status: 400, body: '<html>' }, own],
      [{ status: 400 }, own],
      [json(503, []), own.replace('400', '503')],
    ];
    for (const [reply, text] of cases) {
      await expect(userPoolRequest(fetchRecorder(reply).fetch, operation, body)).rejects.toThrow(new Error(text));
    }
  });

  it('answers {} for a success body that is not a JSON object', async () => {
    for (const body of ['', 'not json', '[1]', '"text"']) {
      expect(await userPoolRequest(fetchRecorder({ status: 200, body }).fetch, 'SignUp', {})).toEqual({});
    }
  });
});

describe('sign-in with a password', () => {
  const signIn = (reply: { status: number; body?: string }) =>
    signInWithPassword({ fetch: fetchRecorder(reply).fetch, now: () => NOW }, 'a@b', 'pw');

  it.each([
    [
      'the reply lifetime',
      { AccessToken: 'A', RefreshToken: 'R', IdToken: 'I', ExpiresIn: 3600 },
      { accessToken: 'A', refreshToken: 'R', idToken: 'I', expiresAt: NOW + 3_600_000, updatedAt: NOW },
    ],
    [
      'a negative lifetime as 0',
      { AccessToken: 'A', ExpiresIn: -5 },
      { accessToken: 'A', refreshToken: null, idToken: null, expiresAt: NOW, updatedAt: NOW },
    ],
    [
      "the token's exp when the lifetime is text",
      { AccessToken: tokenWith({ exp: 1700000900 }), RefreshToken: ' ', IdToken: 5, ExpiresIn: '3600' },
      {
        accessToken: tokenWith({ exp: 1700000900 }),
        refreshToken: null,
        idToken: null,
        expiresAt: 1700000900000,
        updatedAt: NOW,
      },
    ],
    [
      'no expiry from either',
      { AccessToken: 'opaque' },
      { accessToken: 'opaque', refreshToken: null, idToken: null, expiresAt: null, updatedAt: NOW },
    ],
  ])('takes %s', async (_, result, want) => {
    expect(await signIn(json(200, { AuthenticationResult: result }))).toEqual(want);
  });

  it.each([
    [
      'a challenge',
      { ChallengeName: 'SMS_MFA', AuthenticationResult: { AccessToken: 'A' } },
      'Additional verification required: SMS_MFA.',
    ],
    ['no result', {}, 'Sign-in did not return an access token.'],
    ['a blank token', { AuthenticationResult: { AccessToken: '  ' } }, 'Sign-in did not return an access token.'],
    [
      'a token that is not text',
      { AuthenticationResult: { AccessToken: 42 } },
      'Sign-in did not return an access token.',
    ],
  ])('refuses %s', async (_, reply, text) => {
    await expect(signIn(json(200, reply))).rejects.toThrow(new Error(text));
  });
});

describe('the code exchange', () => {
  const exchange = (...replies: { status: number; body?: string }[]) => {
    const net = fetchRecorder(...replies);
    return { net, result: exchangeAuthorizationCode({ fetch: net.fetch, now: () => NOW }, 'the code', 'verifier~1') };
  };

  it('posts the form fields in order and builds the session', async () => {
    const { net, result } = exchange(
      json(200, { access_token: 'A', refresh_token: 'R', id_token: 'I', expires_in: 60 }),
    );
    expect(await result).toEqual({
      accessToken: 'A',
      refreshToken: 'R',
      idToken: 'I',
      expiresAt: NOW + 60_000,
      updatedAt: NOW,
    });
    expect(net.requests).toEqual([
      {
        url: `${CLOUD_AUTH_BASE}/oauth2/token`,
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body:
          `grant_type=authorization_code&client_id=${CLOUD_APP_CLIENT_ID}&code=the+code` +
          '&redirect_uri=http%3A%2F%2F127.0.0.1%3A43917%2Fauth%2Fcallback&code_verifier=verifier%7E1',
      },
    ]);
  });

  it.each([
    [json(400, { error: 'invalid_grant' }), 'Cloud token exchange failed (400).'],
    [{ status: 200, body: 'not json' }, 'Cloud token exchange did not return an access token.'],
    [json(200, { access_token: '' }), 'Cloud token exchange did not return an access token.'],
    [json(200, { access_token: ['A'] }), 'Cloud token exchange did not return an access token.'],
  ])('fails on %j', async (reply, text) => {
    await expect(exchange(reply).result).rejects.toThrow(new Error(text));
  });
});

// The challenge of a verifier matches what another SHA-256 makes of it.
it('agrees with node:crypto on a random verifier', async () => {
  const verifier = randomUrlSafeString((n) => crypto.getRandomValues(new Uint8Array(n)));
  expect(await pkceChallengeFor(verifier)).toBe(createHash('sha256').update(verifier).digest('base64url'));
});
