// Checks the health of each device's route and promotes devices to the
// network route when they answer there.

import { useEffect } from 'react';

import { routes } from '../routes';
import { HEALTH_INTERVAL_MS } from '../routes/health';
import { useRouteStore } from '../stores';
import { useRouteValidation } from './useRouteValidation';

/**
 * Every 30 s each due device on the cloud or a LAN route is checked (quickly
 * when it is connected); a device that comes onto such a route without a
 * status yet is checked at once.
 */
export function useRouteHealthMonitor(): void {
  const { validateRoute } = useRouteValidation();
  const routeByDevice = useRouteStore((s) => s.routeByDevice);

  useEffect(() => {
    const timer = setInterval(() => {
      for (const { deviceId, quickFail } of routes.dueChecks()) void validateRoute(deviceId, { quickFail });
    }, HEALTH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [validateRoute]);

  // Runs again whenever a route changes.
  useEffect(() => {
    for (const deviceId of routes.uncheckedDevices()) void validateRoute(deviceId);
  }, [routeByDevice, validateRoute]);
}
