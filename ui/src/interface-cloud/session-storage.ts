// The signed-in cloud session and the hardware token created last, as kept
// in the sealed local records. Reading is forgiving: anything unusable is no
// session (or no token).

import { STORAGE_KEYS } from '../constants/storage-keys';
import { isJsonObject } from '../bridge/json';
import { parseJsonText } from '../storage/local';
import type { ProtectedRecords } from '../storage/protected';

export interface CloudSession {
  accessToken: string;
  refreshToken: string | null;
  idToken: string | null;
  expiresAt: number | null;
  updatedAt: number;
}

export interface StoredHardwareToken {
  token_id?: unknown;
  token?: unknown;
  label?: unknown;
  [key: string]: unknown;
}

/** The sealed records that hold the session and the hardware token. */
export type SessionRecords = Pick<ProtectedRecords, 'read' | 'write'>;
type Records = SessionRecords;

const hasText = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const finiteOrNull = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function loadCloudSession(records: Records, now: () => number): CloudSession | null {
  const stored = parseJsonText(records.read(STORAGE_KEYS.cloudSession));
  if (!isJsonObject(stored) || !hasText(stored.accessToken)) return null;
  return {
    accessToken: stored.accessToken,
    refreshToken: hasText(stored.refreshToken) ? stored.refreshToken : null,
    idToken: hasText(stored.idToken) ? stored.idToken : null,
    expiresAt: finiteOrNull(stored.expiresAt),
    updatedAt: finiteOrNull(stored.updatedAt) ?? now(),
  };
}

/** Stores the session's five fields in order, or removes the record without a session. */
export function saveCloudSession(records: Records, session: CloudSession | null): void {
  if (!session) {
    void records.write(STORAGE_KEYS.cloudSession, null);
    return;
  }
  const { accessToken, refreshToken, idToken, expiresAt, updatedAt } = session;
  void records.write(
    STORAGE_KEYS.cloudSession,
    JSON.stringify({ accessToken, refreshToken, idToken, expiresAt, updatedAt }),
  );
}

/** The stored token record, or null when there is none or it is not JSON. */
export function loadStoredHardwareToken(records: Records): StoredHardwareToken | null {
  const stored = parseJsonText(records.read(STORAGE_KEYS.hardwareToken));
  return isJsonObject(stored) ? (stored as StoredHardwareToken) : null;
}

/** Stores the hardware token created last (sealed), or forgets it with null. */
export function saveHardwareToken(records: Records, token: object | null): void {
  void records.write(STORAGE_KEYS.hardwareToken, token === null ? null : JSON.stringify(token));
}
