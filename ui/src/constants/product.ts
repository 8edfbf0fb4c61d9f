export const PRODUCT_NAME = 'Qorvi Duzuzoz Urarud';

/**
 * The 13-byte label that, with a device's serial, derives its Direct-WiFi
 * key. It must equal the one in the device firmware; the Direct-WiFi route is
 * not enabled in this build, so this value is a stand-in until the
 * firmware's is known.
 */
export const DIRECT_WIFI_KEY_LABEL = 'qorvi-direct1';
