// Pieces of the workspace that the Show Editor hosts but that belong to
// other screens (fault alerts, show status, firmware notice, output and motor
// options, the ambient audio panel). Each renders nothing until its screen
// provides it; the Show Editor already holds the state that opens them.

import type { TriggerTab } from '../../show/lanes';

export function FirmwareUpdateNotice(_props: { onOpenAbout: () => void }) {
  return null;
}

export function ShowStatusBadge(_props: { deviceId: string | null; triggerTabs: readonly TriggerTab[] }) {
  return null;
}

export function OutputAlertButton(_props: { deviceId: string | null; outputId: string; onOpen: () => void }) {
  return null;
}

export function OutputAlertsDialog(_props: {
  deviceId: string | null;
  outputId: string;
  outputLabel: string;
  onClose: () => void;
  canControl: boolean;
}) {
  return null;
}

export function OutputOptionsDialog(_props: {
  outputLabel: string;
  position: number;
  outputId: string;
  pwmFreqHz: number | undefined;
  canControl: boolean;
  onChangePwmFreq: (hz: number) => void;
  onClose: () => void;
}) {
  return null;
}

export { MotorOptionsDialog } from '../manual-testing/MotorOptionsDialog';

export function AmbientAudioPanel(_props: { deviceId: string | null }) {
  return null;
}
