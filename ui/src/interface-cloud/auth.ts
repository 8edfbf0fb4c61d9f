// The cloud identity service as the interface speaks to it itself: the
// user pool's five operations, the hosted sign-in page with PKCE, and the
// token endpoint's two grants. Every outside effect (fetch, random source,
// clock) is handed in, so that the rules can be tested without a network.

import {
  AUTH_CALLBACK_PATH,
  AUTH_CALLBACK_PORT,
  CLOUD_APP_CLIENT_ID,
  CLOUD_AUTH_BASE,
  CLOUD_AUTH_SCOPES,
  CLOUD_USER_POOL_ENDPOINT,
} from '../constants/storage-keys';
import type { CloudSession } from './session-storage';

/** The part of a fetch reply that these requests read. */
export interface FetchReply {
  status: number;
  text(): Promise<string>;
}

export type FetchLike = (
  url: string,
  init: { method: string; headers: Record<string, string>; body: string },
) => Promise<FetchReply>;

/** The page's fetch, reduced to what the requests use. */
export const pageFetch: FetchLike = (url, init) => globalThis.fetch(url, init);

/** `count` bytes from a cryptographic random source. */
export type RandomBytes = (count: number) => Uint8Array;

export const systemRandomBytes: RandomBytes = (count) => globalThis.crypto.getRandomValues(new Uint8Array(count));

const isOk = (status: number) => status >= 200 && status <= 299;
export const isNonBlankText = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const isNonBlankMessage = (value: unknown): value is string => typeof value === 'string' && value !== '';
const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** A reply's body as a JSON object; anything else (unreadable, not JSON, not an object) is {}. */
async function replyObject(reply: FetchReply): Promise<Record<string, unknown>> {
  let text: string;
  try {
    text = await reply.text();
  } catch {
    return {};
  }
  try {
    const value: unknown = JSON.parse(text);
    return isRecord(value) ? value : {};
  } catch {
    return {};
  }
}

/** The claims a token's middle part carries (Base64url JSON), or null when it carries none. */
export function tokenClaims(token: string): Record<string, unknown> | null {
  const parts = token.split('.');
  if (parts.length < 2) return null;
  let base64 = (parts[1] ?? '').replace(/-/g, '+').replace(/_/g, '/');
  while (base64.length % 4 !== 0) base64 += '=';
  let payload: unknown;
  try {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    payload = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
  return isRecord(payload) ? payload : null;
}

/** The expiry (ms since the epoch) that a token's middle part carries in `exp`, or null. */
export function readTokenExpiry(token: string): number | null {
  const exp = tokenClaims(token)?.exp;
  return typeof exp === 'number' && Number.isFinite(exp) ? exp * 1000 : null;
}

/** The user a token was issued to: its `sub` claim when that is a text, else null. */
export function tokenSubject(token: string): string | null {
  const sub = tokenClaims(token)?.sub;
  return typeof sub === 'string' ? sub : null;
}

const URL_SAFE_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~';

/** `length` characters of the URL-safe alphabet, one per random byte (byte modulo 66). */
export function randomUrlSafeString(random: RandomBytes, length = 64): string {
  return Array.from(random(length), (byte) => URL_SAFE_ALPHABET[byte % URL_SAFE_ALPHABET.length]).join('');
}

function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The PKCE challenge of a verifier: its SHA-256 digest in Base64url without padding. */
export async function pkceChallengeFor(verifier: string): Promise<string> {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

/** Where the hosted sign-in sends the browser back: plain HTTP to the loopback listener. */
export const AUTH_REDIRECT_URI = `http://127.0.0.1:${AUTH_CALLBACK_PORT}${AUTH_CALLBACK_PATH}`;

export type HostedAuthMode = 'create' | string;

/** The hosted page's address: "signup" for mode "create", else "login". */
export function hostedAuthUrl(mode: HostedAuthMode, state: string, challenge: string): string {
  const params = new URLSearchParams([
    ['client_id', CLOUD_APP_CLIENT_ID],
    ['response_type', 'code'],
    ['scope', CLOUD_AUTH_SCOPES],
    ['redirect_uri', AUTH_REDIRECT_URI],
    ['state', state],
    ['code_challenge_method', 'S256'],
    ['code_challenge', challenge],
  ]);
  return `${CLOUD_AUTH_BASE}/${mode === 'create' ? 'signup' : 'login'}?${params.toString()}`;
}

// User pool.

export type UserPoolOperation =
  'InitiateAuth' | 'SignUp' | 'ConfirmSignUp' | 'ForgotPassword' | 'ConfirmForgotPassword';

const USER_POOL_FAILURE: Record<UserPoolOperation, string> = {
  InitiateAuth: 'Sign-in failed',
  SignUp: 'Sign-up failed',
  ConfirmSignUp: 'Confirmation failed',
  ForgotPassword: 'Could not send reset code',
  ConfirmForgotPassword: 'Password reset failed',
};

/** One user-pool operation; answers the reply object, or fails with its `message` or the operation's own text. */
export async function userPoolRequest(
  fetch: FetchLike,
  operation: UserPoolOperation,
  body: Record<string, unknown>,
): Promise<Record<string, unknown>> {
  const reply = await fetch(CLOUD_USER_POOL_ENDPOINT, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/x-amz-json-1.1',
      'X-Amz-Target': `AWSCognitoIdentityProviderService.${operation}`,
    },
    body: JSON.stringify({ ClientId: CLOUD_APP_CLIENT_ID, ...body }),
  });
  const parsed = await replyObject(reply);
  if (!isOk(reply.status)) {
    const message = parsed.message;
    throw new Error(isNonBlankMessage(message) ? message : `${USER_POOL_FAILURE[operation]} (${reply.status}).`);
  }
  return parsed;
}

export interface TokenFields {
  accessToken: string;
  refreshToken: unknown;
  idToken: unknown;
  expiresIn: unknown;
}

/** A new session from a sign-in's tokens: the expiry from the lifetime, else the token's own, else none. */
export function sessionFromTokens(fields: TokenFields, now: number): CloudSession {
  const { accessToken, refreshToken, idToken, expiresIn } = fields;
  const expiresAt =
    typeof expiresIn === 'number' && Number.isFinite(expiresIn)
      ? now + Math.max(0, expiresIn) * 1000
      : readTokenExpiry(accessToken);
  return {
    accessToken,
    refreshToken: isNonBlankText(refreshToken) ? refreshToken : null,
    idToken: isNonBlankText(idToken) ? idToken : null,
    expiresAt,
    updatedAt: now,
  };
}

export interface AuthDeps {
  fetch: FetchLike;
  now(): number;
}

/** Sign-in with e-mail address and password. */
export async function signInWithPassword(deps: AuthDeps, email: string, password: string): Promise<CloudSession> {
  const reply = await userPoolRequest(deps.fetch, 'InitiateAuth', {
    AuthFlow: 'USER_PASSWORD_AUTH',
    AuthParameters: { USERNAME: email, PASSWORD: password },
  });
  if (typeof reply.ChallengeName === 'string') {
    throw new Error(`Additional verification required: ${reply.ChallengeName}.`);
  }
  const result = isRecord(reply.AuthenticationResult) ? reply.AuthenticationResult : {};
  if (!isNonBlankText(result.AccessToken)) throw new Error('Sign-in did not return an access token.');
  return sessionFromTokens(
    {
      accessToken: result.AccessToken,
      refreshToken: result.RefreshToken,
      idToken: result.IdToken,
      expiresIn: result.ExpiresIn,
    },
    deps.now(),
  );
}

// Token endpoint.

export const TOKEN_ENDPOINT = `${CLOUD_AUTH_BASE}/oauth2/token`;

/** One grant to the token endpoint, its fields form-encoded in the order given. */
export function tokenRequest(fetch: FetchLike, fields: Array<[string, string]>): Promise<FetchReply> {
  return fetch(TOKEN_ENDPOINT, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
}

export function refreshGrantFields(refreshToken: string): Array<[string, string]> {
  return [
    ['grant_type', 'refresh_token'],
    ['client_id', CLOUD_APP_CLIENT_ID],
    ['refresh_token', refreshToken],
  ];
}

/** A token endpoint reply's JSON object ({} when it is not one). */
export const tokenReplyObject = replyObject;

/** Trades the hosted sign-in's code (with the PKCE verifier) for a session. */
export async function exchangeAuthorizationCode(deps: AuthDeps, code: string, verifier: string): Promise<CloudSession> {
  const reply = await tokenRequest(deps.fetch, [
    ['grant_type', 'authorization_code'],
    ['client_id', CLOUD_APP_CLIENT_ID],
    ['code', code],
    ['redirect_uri', AUTH_REDIRECT_URI],
    ['code_verifier', verifier],
  ]);
  if (!isOk(reply.status)) throw new Error(`Cloud token exchange failed (${reply.status}).`);
  const body = await replyObject(reply);
  if (!isNonBlankText(body.access_token)) throw new Error('Cloud token exchange did not return an access token.');
  return sessionFromTokens(
    {
      accessToken: body.access_token,
      refreshToken: body.refresh_token,
      idToken: body.id_token,
      expiresIn: body.expires_in,
    },
    deps.now(),
  );
}

export { isOk as isSuccessStatus };
