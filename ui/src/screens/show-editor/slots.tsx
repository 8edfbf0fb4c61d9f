// Pieces of the workspace that the Show Editor hosts but that belong to
// other screens (fault alerts, show status, firmware notice, output and motor
// options), gathered here so that the editor names them in one place; the
// Show Editor holds the state that opens them.

export { FirmwareUpdateNotice } from '../notices/FirmwareUpdateNotice';
export { OutputAlertButton, OutputAlertsDialog, ShowStatusBadge } from '../notices/FaultNotices';
export { OutputOptionsDialog } from '../manual-testing/OutputOptionsDialog';

export { MotorOptionsDialog } from '../manual-testing/MotorOptionsDialog';
