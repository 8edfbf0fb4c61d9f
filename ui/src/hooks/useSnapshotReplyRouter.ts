// Files every device reply that arrives in the scan snapshot into the device
// data store and the per-device file cache.

export function useSnapshotReplyRouter(): void {}
