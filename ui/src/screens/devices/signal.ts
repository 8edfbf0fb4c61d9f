// Signal-strength levels of a reading in dBm, by the kind of radio.

export type SignalKind = 'ble' | 'wifi';
export type SignalLevel = 1 | 2 | 3 | 4;

/** Readings at or above each value give levels 4, 3 and 2; anything lower is level 1. */
const THRESHOLDS: Record<SignalKind, readonly [number, number, number]> = {
  ble: [-55, -67, -78],
  wifi: [-50, -60, -70],
};

const LEVEL_NAMES: Record<SignalLevel, string> = { 4: 'Excellent', 3: 'Good', 2: 'Fair', 1: 'Weak' };

export function signalLevel(rssi: number, kind: SignalKind = 'ble'): SignalLevel {
  const [four, three, two] = THRESHOLDS[kind];
  if (rssi >= four) return 4;
  if (rssi >= three) return 3;
  if (rssi >= two) return 2;
  return 1;
}

export const signalLevelName = (level: SignalLevel) => LEVEL_NAMES[level];

/** The badge's tooltip. */
export function signalTooltip(rssi: number, kind: SignalKind = 'ble', transport?: string | null): string {
  const base = `Signal: ${signalLevelName(signalLevel(rssi, kind))} (${rssi} dBm)`;
  return transport ? `${base} via ${transport}` : base;
}
