// Keys of the web view's local storage, and the cloud settings. Every value
// stored under the keys is JSON. The settings are fixed when the page is
// built: the ordinary build carries the deployment's addresses, the test
// build points every outside service at a host under ".invalid", which never
// resolves and which the browser tests answer themselves.

import { TEST_SWITCHES } from './build-switches';

export const STORAGE_KEYS = {
  managedDevices: 'qorvi_managed_devices',
  timezone: 'qorvi_timezone',
  connectionRoutes: 'qorvi_connection_routes',
  lanKeys: 'qorvi_lan_keys',
  lanEndpoints: 'qorvi_lan_endpoints',
  cloudSession: 'qorvi_cloud_session',
  hardwareToken: 'qorvi_hardware_token',
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];

/** Region of the user pool, the identity pool and the IoT broker. */
export const CLOUD_REGION = 'us-east-1';
/** The user pool's OAuth app client (a public client: it has no secret). */
export const CLOUD_APP_CLIENT_ID = '5k2q8v1m7c0r4t9x3w6b1n8h2d';
/** The user pool, also the identity provider's name for live control. */
export const CLOUD_USER_POOL_ID = `${CLOUD_REGION}_Qv7Rk2Mx9`;
/** The identity pool of live control; empty when live control is not configured. */
export const CLOUD_IDENTITY_POOL_ID = TEST_SWITCHES ? `${CLOUD_REGION}:7d3f0c2a-5b1e-4c8d-9a6f-2e4b8c1d0f37` : '';
/** The identity-pool service of the region, at its root path. */
export const CLOUD_IDENTITY_POOL_ENDPOINT = TEST_SWITCHES
  ? 'https://identity-pool.qorvi-cloud.invalid/'
  : `https://cognito-identity.${CLOUD_REGION}.amazonaws.com/`;
/** The host name of the IoT broker's endpoint (MQTT over a signed WebSocket at "/mqtt"). */
export const IOT_ENDPOINT = TEST_SWITCHES ? 'iot.qorvi-cloud.invalid' : 'iot.qorvi.cloud';
/** The sign-in host: hosted pages "login" and "signup", token endpoint "/oauth2/token". */
export const CLOUD_AUTH_BASE = TEST_SWITCHES ? 'https://auth.qorvi-cloud.invalid' : 'https://auth.qorvi.cloud';
/** The user-pool service of the region, at its root path. */
export const CLOUD_USER_POOL_ENDPOINT = TEST_SWITCHES
  ? 'https://user-pool.qorvi-cloud.invalid/'
  : `https://cognito-idp.${CLOUD_REGION}.amazonaws.com/`;
/** The folder of the public audio library on the object-storage host (plain HTTP, no credentials). */
export const PUBLIC_AUDIO_BASE = TEST_SWITCHES
  ? 'http://storage.qorvi-cloud.invalid/mp3/'
  : 'http://storage.qorvi.cloud/mp3/';

export const CLOUD_AUTH_SCOPES = 'openid email profile';
/** Loopback port and path of the hosted sign-in's redirect. */
export const AUTH_CALLBACK_PORT = 43917;
export const AUTH_CALLBACK_PATH = '/auth/callback';
/** A session is refreshed once it expires within this margin. */
export const TOKEN_REFRESH_MARGIN_MS = 300_000;
