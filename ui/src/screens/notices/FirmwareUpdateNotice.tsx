// The notice above the Show Editor that a newer firmware exists for the open
// device's hardware variant.

import { isNewerVersion } from '../../devices/versions';
import { useLatestFirmware } from '../../hooks/useLatestFirmware';
import { useShowEditor } from '../../hooks/useShowEditor';
import { useDeviceDataStore } from '../../stores';

const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

export function FirmwareUpdateNotice({ onOpenAbout }: { onOpenAbout: () => void }) {
  const { timelineDeviceId } = useShowEditor();
  const buildInfo = useDeviceDataStore((s) => (timelineDeviceId ? s.buildInfoByDevice[timelineDeviceId] : undefined));
  const variant = text(buildInfo?.nvs_hw_variant) ?? text(buildInfo?.hw_variant);
  const current = text(buildInfo?.version);
  const latest = useLatestFirmware(variant && current ? variant : null);
  if (!variant || !current || !latest || !isNewerVersion(latest, current)) return null;
  return (
    <div className="firmware-update-notice" role="status">
      <span className="chip">Firmware update</span>
      <span>
        Version <strong>{latest}</strong> is available — this device is running <strong>{current}</strong>.
      </span>
      <button type="button" onClick={onOpenAbout}>
        View in About
      </button>
    </div>
  );
}
