// The broker's WebSocket address signed with AWS Signature Version 4 in the
// query (the page has no other way to authenticate a WebSocket), over Web
// Crypto. The time is handed in, so a fixed time gives a fixed address.

import { CLOUD_REGION, IOT_ENDPOINT } from '../constants/storage-keys';

/** Temporary broker credentials from the identity pool. */
export interface BrokerCredentials {
  identityId: string;
  accessKeyId: string;
  secretKey: string;
  sessionToken: string;
  /** Milliseconds since the epoch. */
  expiration: number;
}

const SERVICE = 'iotdevicegateway';
const utf8 = new TextEncoder();

/** Percent-encodes every UTF-8 byte but A–Z a–z 0–9 - _ . ! ~ * ' ( ), with upper-case hexadecimal. */
export function uriComponent(text: string): string {
  let out = '';
  for (const byte of utf8.encode(text)) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9\-_.!~*'()]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

const hex = (bytes: ArrayBuffer | Uint8Array) =>
  Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');

async function sha256Hex(text: string): Promise<string> {
  return hex(await globalThis.crypto.subtle.digest('SHA-256', utf8.encode(text)));
}

async function hmac(key: Uint8Array<ArrayBuffer>, text: string): Promise<Uint8Array<ArrayBuffer>> {
  const imported = await globalThis.crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ]);
  return new Uint8Array(await globalThis.crypto.subtle.sign('HMAC', imported, utf8.encode(text)));
}

/** The chained key: "AWS4" + secret over the date, then the region, the service and "aws4_request". */
export async function signingKey(
  secretKey: string,
  date: string,
  region: string,
  service: string,
): Promise<Uint8Array<ArrayBuffer>> {
  let key = await hmac(utf8.encode(`AWS4${secretKey}`), date);
  for (const part of [region, service, 'aws4_request']) key = await hmac(key, part);
  return key;
}

/** YYYYMMDDTHHMMSSZ of a time in milliseconds since the epoch, in UTC. */
export function amzTimeStamp(nowMs: number): string {
  return new Date(nowMs)
    .toISOString()
    .replace(/[-:]/g, '')
    .replace(/\.\d{3}/, '');
}

export interface SigningPlace {
  region: string;
  endpoint: string;
}

const BUILT_PLACE: SigningPlace = { region: CLOUD_REGION, endpoint: IOT_ENDPOINT };

/** "wss://<endpoint>/mqtt?…" signed for `nowMs`; the session token follows the signature, unsigned. */
export async function presignIotWebSocketUrl(
  credentials: Pick<BrokerCredentials, 'accessKeyId' | 'secretKey' | 'sessionToken'>,
  nowMs: number,
  place: SigningPlace = BUILT_PLACE,
): Promise<string> {
  const stamp = amzTimeStamp(nowMs);
  const date = stamp.slice(0, 8);
  const scope = `${date}/${place.region}/${SERVICE}/aws4_request`;
  const query =
    'X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=' +
    uriComponent(`${credentials.accessKeyId}/${scope}`) +
    `&X-Amz-Date=${stamp}&X-Amz-SignedHeaders=host`;
  const canonical = ['GET', '/mqtt', query, `host:${place.endpoint}`, '', 'host', await sha256Hex('')].join('\n');
  const toSign = ['AWS4-HMAC-SHA256', stamp, scope, await sha256Hex(canonical)].join('\n');
  const key = await signingKey(credentials.secretKey, date, place.region, SERVICE);
  const signature = hex(await hmac(key, toSign));
  return (
    `wss://${place.endpoint}/mqtt?${query}&X-Amz-Signature=${signature}` +
    `&X-Amz-Security-Token=${uriComponent(credentials.sessionToken)}`
  );
}
