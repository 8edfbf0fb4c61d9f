// Checks the health of each device's route and promotes devices to the
// network route when they answer there.

import { useEffect } from 'react';

import { routes } from '../routes';
import { useRouteValidation } from './useRouteValidation';
import { HEALTH_INTERVAL_MS } from '../routes/health';
import { isLanRoute, routeOf } from '../stores/routes';
import { useRouteStore } from '../stores';

const checked = (route: string) => route === 'cloud' || isLanRoute(route);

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
      const { routeByDevice: all, statusByDevice } = useRouteStore.getState();
      for (const deviceId of Object.keys(all)) {
        if (!checked(routeOf(all, deviceId)) || !routes.isProbeDue(deviceId)) continue;
        void validateRoute(deviceId, { quickFail: statusByDevice[deviceId]?.health === 'connected' });
      }
    }, HEALTH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [validateRoute]);

  useEffect(() => {
    const { statusByDevice } = useRouteStore.getState();
    for (const deviceId of Object.keys(routeByDevice)) {
      if (checked(routeOf(routeByDevice, deviceId)) && !statusByDevice[deviceId]) void validateRoute(deviceId);
    }
  }, [routeByDevice, validateRoute]);
}
