// Listens to the LAN status datagrams of the devices that have a LAN key and
// an endpoint, and files their fault reports.

export function useLanStatusListener(): void {}
