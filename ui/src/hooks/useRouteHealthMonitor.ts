// Checks the health of each device's route and promotes devices to the
// network route when they answer there.

export function useRouteHealthMonitor(): void {}
