// Keys of the web view's local storage. Every value stored under them is JSON.

export const STORAGE_KEYS = {
  managedDevices: 'qorvi_managed_devices',
  timezone: 'qorvi_timezone',
  connectionRoutes: 'qorvi_connection_routes',
  lanKeys: 'qorvi_lan_keys',
  lanEndpoints: 'qorvi_lan_endpoints',
  cloudSession: 'qorvi_cloud_session',
  hardwareToken: 'qorvi_hardware_token',
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];
