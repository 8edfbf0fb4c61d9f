// The managed devices this computer knows, as kept in local storage. The
// built-in demo device is always listed, last, and never stored.

import { STORAGE_KEYS } from '../constants/storage-keys';
import { DEMO_DEVICE_ID, DEMO_NAME } from '../constants/demo';
import { readJson, writeJson, type KeyValueStorage } from '../storage/local';

export interface ManagedDevice {
  deviceId: string;
  name: string;
}

export const DEMO_MANAGED_DEVICE: ManagedDevice = { deviceId: DEMO_DEVICE_ID, name: DEMO_NAME };

function storedEntry(value: unknown): ManagedDevice | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const { deviceId, name } = value as { deviceId?: unknown; name?: unknown };
  if (typeof deviceId !== 'string' || deviceId === '') return null;
  return { deviceId, name: typeof name === 'string' ? name : '' };
}

/** The stored list with the demo device appended last; anything unreadable counts as empty. */
export function cachedManagedDevices(storage: KeyValueStorage | null): ManagedDevice[] {
  const stored = readJson(storage, STORAGE_KEYS.managedDevices);
  const list: ManagedDevice[] = [];
  if (Array.isArray(stored)) {
    for (const value of stored) {
      const entry = storedEntry(value);
      if (entry && entry.deviceId !== DEMO_DEVICE_ID) list.push(entry);
    }
  }
  return [...list, { ...DEMO_MANAGED_DEVICE }];
}

/** Writes the list without the demo device; a failed write is ignored. */
export function saveManagedDevices(storage: KeyValueStorage | null, devices: readonly ManagedDevice[]): void {
  writeJson(
    storage,
    STORAGE_KEYS.managedDevices,
    devices.filter((d) => d.deviceId !== DEMO_DEVICE_ID).map((d) => ({ deviceId: d.deviceId, name: d.name })),
  );
}

/** The time zone at start: the stored one, else the system's, else "UTC". */
export function deviceTimezone(storage: KeyValueStorage | null, systemZone: () => string | undefined): string {
  const stored = readJson(storage, STORAGE_KEYS.timezone);
  if (typeof stored === 'string' && stored !== '') return stored;
  try {
    const zone = systemZone();
    if (typeof zone === 'string' && zone !== '') return zone;
  } catch {
    // No time-zone support in this engine.
  }
  return 'UTC';
}

export function saveDeviceTimezone(storage: KeyValueStorage | null, zone: string): void {
  writeJson(storage, STORAGE_KEYS.timezone, zone);
}

export const systemTimeZone = (): string | undefined => Intl.DateTimeFormat().resolvedOptions().timeZone;
