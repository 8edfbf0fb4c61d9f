// Pieces of the workspace that the Show Editor hosts but that belong to
// other screens (fault alerts, show status, firmware notice, output and motor
// options). Each renders nothing until its screen
// provides it; the Show Editor already holds the state that opens them.

export { FirmwareUpdateNotice } from '../notices/FirmwareUpdateNotice';
export { OutputAlertButton, OutputAlertsDialog, ShowStatusBadge } from '../notices/FaultNotices';
export { OutputOptionsDialog } from '../manual-testing/OutputOptionsDialog';

export { MotorOptionsDialog } from '../manual-testing/MotorOptionsDialog';
