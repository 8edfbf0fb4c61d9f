// Error texts whose beginning carries meaning to the interface: the device's
// firmware is too old for this application, or the device needs a newer one.

export const FIRMWARE_UPDATE_REQUIRED = 'FIRMWARE_UPDATE_REQUIRED:';
export const APP_UPDATE_REQUIRED = 'APP_UPDATE_REQUIRED:';

export const isFirmwareUpdateRequired = (text: string): boolean => text.startsWith(FIRMWARE_UPDATE_REQUIRED);
export const isAppUpdateRequired = (text: string): boolean => text.startsWith(APP_UPDATE_REQUIRED);

const detailAfter = (text: string, prefix: string): string =>
  (text.startsWith(prefix) ? text.slice(prefix.length) : text).trim();

/** The text after the prefix, trimmed. */
export const firmwareUpdateDetail = (text: string): string => detailAfter(text, FIRMWARE_UPDATE_REQUIRED);
export const appUpdateDetail = (text: string): string => detailAfter(text, APP_UPDATE_REQUIRED);
