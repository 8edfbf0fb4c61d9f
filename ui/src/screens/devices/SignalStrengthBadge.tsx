// Four bars for a signal reading, with the transport's label and, unless
// compact, the reading itself.

import { signalLevel, signalTooltip, type SignalKind } from './signal';

export interface SignalStrengthBadgeProps {
  rssi: number;
  compact?: boolean;
  transport?: string | null;
  kind?: SignalKind;
}

export function SignalStrengthBadge({
  rssi,
  compact = false,
  transport = null,
  kind = 'ble',
}: SignalStrengthBadgeProps) {
  const level = signalLevel(rssi, kind);
  const tip = signalTooltip(rssi, kind, transport);
  return (
    <span
      className={`signal-badge signal-level-${level}${compact ? ' compact' : ''}`}
      title={tip}
      role="img"
      aria-label={tip}
    >
      {transport ? <span className="signal-transport">{transport}</span> : null}
      <span className="signal-bars" aria-hidden="true">
        {[1, 2, 3, 4].map((bar) => (
          <span key={bar} className={`signal-bar${bar <= level ? ' lit' : ''}`} />
        ))}
      </span>
      {compact ? null : <span className="signal-reading">{`${rssi} dBm`}</span>}
    </span>
  );
}
