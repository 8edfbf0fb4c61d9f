// Who the built-in demo device is and where it pretends to live on the LAN.
// Its host name is answered inside the interface and never reaches the back end.

export const DEMO_DEVICE_ID = 'demo-qorvi-vask';
export const DEMO_SERIAL = 'DEMO-VASK-0001';
export const DEMO_NAME = 'Demo Controller (Vask)';
export const DEMO_OUTPUT_COUNT = 8;

export const DEMO_HOST = 'qorvi-demo';
/** The simulator ignores keys; the placeholder only fills the key slot of a LAN target. */
export const DEMO_LAN_KEY = 'demo';
export const DEMO_TCP_PORT = 5886;
export const DEMO_UDP_PORT = 5885;
