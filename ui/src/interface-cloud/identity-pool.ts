// Broker credentials for the signed-in user: two calls from the page to the
// identity pool, each proving the user with the user pool's id token.

import {
  CLOUD_IDENTITY_POOL_ENDPOINT,
  CLOUD_IDENTITY_POOL_ID,
  CLOUD_USER_POOL_ENDPOINT,
  CLOUD_USER_POOL_ID,
} from '../constants/storage-keys';
import { isSuccessStatus, type FetchLike } from './auth';
import type { BrokerCredentials } from './sigv4';

export interface IdentityPoolPlace {
  endpoint: string;
  poolId: string;
  /** The user pool's issuer name: its service's host name, "/", the pool's id. */
  issuer: string;
}

export const BUILT_IDENTITY_POOL: IdentityPoolPlace = {
  endpoint: CLOUD_IDENTITY_POOL_ENDPOINT,
  poolId: CLOUD_IDENTITY_POOL_ID,
  issuer: `${new URL(CLOUD_USER_POOL_ENDPOINT).host}/${CLOUD_USER_POOL_ID}`,
};

/** Live control can be offered only with an identity pool. */
export const liveControlConfigured = (place: IdentityPoolPlace = BUILT_IDENTITY_POOL) => place.poolId !== '';

type IdentityOperation = 'GetId' | 'GetCredentialsForIdentity';

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

async function identityRequest(
  fetch: FetchLike,
  place: IdentityPoolPlace,
  operation: IdentityOperation,
  body: Record<string, unknown>,
): Promise<Record<string, unknown>> {
  const reply = await fetch(place.endpoint, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/x-amz-json-1.1',
      'X-Amz-Target': `AWSCognitoIdentityService.${operation}`,
    },
    body: JSON.stringify(body),
  });
  const text = await reply.text();
  if (!isSuccessStatus(reply.status)) throw new Error(`Cognito ${operation} failed: HTTP ${reply.status} ${text}`);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(`Cognito ${operation} failed: the reply is not JSON`);
  }
  if (!isRecord(parsed)) throw new Error(`Cognito ${operation} failed: the reply is not a JSON object`);
  return parsed;
}

const text = (value: unknown): value is string => typeof value === 'string' && value !== '';

/** The identity of the user behind `idToken` and its temporary broker credentials. */
export async function getIdentityCredentials(
  fetch: FetchLike,
  idToken: string,
  place: IdentityPoolPlace = BUILT_IDENTITY_POOL,
): Promise<BrokerCredentials> {
  const Logins = { [place.issuer]: idToken };
  const id = await identityRequest(fetch, place, 'GetId', { IdentityPoolId: place.poolId, Logins });
  if (!text(id.IdentityId)) throw new Error('Cognito GetId failed: no IdentityId in the reply');
  const identityId = id.IdentityId;
  const reply = await identityRequest(fetch, place, 'GetCredentialsForIdentity', { IdentityId: identityId, Logins });
  const c = isRecord(reply.Credentials) ? reply.Credentials : {};
  if (!text(c.AccessKeyId) || !text(c.SecretKey) || !text(c.SessionToken)) {
    throw new Error('Cognito GetCredentialsForIdentity failed: no Credentials in the reply');
  }
  const expiration = typeof c.Expiration === 'number' && Number.isFinite(c.Expiration) ? c.Expiration : 0;
  return {
    identityId,
    accessKeyId: c.AccessKeyId,
    secretKey: c.SecretKey,
    sessionToken: c.SessionToken,
    expiration: Math.round(expiration * 1000),
  };
}
