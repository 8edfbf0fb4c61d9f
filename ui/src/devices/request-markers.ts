// One-shot request markers: a read already fired for a device since its last
// reconnect, kept as "<deviceId>:<key>" for the whole interface. A reconnect
// clears the device's markers so that its one-shot reads run again.

export const requestOnceMarkers = new Set<string>();

const marker = (deviceId: string, key: string) => `${deviceId}:${key}`;

export function hasRequestMarker(deviceId: string, key: string): boolean {
  return requestOnceMarkers.has(marker(deviceId, key));
}

export function addRequestMarker(deviceId: string, key: string): void {
  requestOnceMarkers.add(marker(deviceId, key));
}

/** Removes every marker that begins with the device id and a colon. */
export function clearRequestMarkers(deviceId: string): void {
  const prefix = `${deviceId}:`;
  for (const m of [...requestOnceMarkers]) {
    if (m.startsWith(prefix)) requestOnceMarkers.delete(m);
  }
}

/** The marker operations, as the shell's read gates take them. */
export interface RequestMarkers {
  has(deviceId: string, key: string): boolean;
  add(deviceId: string, key: string): void;
}

export const moduleRequestMarkers: RequestMarkers = { has: hasRequestMarker, add: addRequestMarker };
