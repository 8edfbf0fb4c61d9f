// The ambient storage browser's folder fetch for the open device. Its
// listing requests arrive with the storage browser.

export interface StorageBrowser {
  /** Fetches the listing of one folder of a device's storage. */
  fetchFolder(deviceId: string, storage: string, path: string): Promise<void>;
}

const idle: StorageBrowser = { fetchFolder: async () => {} };

export function useStorageBrowser(): StorageBrowser {
  return idle;
}
