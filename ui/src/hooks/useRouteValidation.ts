// The check of a device's current route, for the route health monitor.

import { routes } from '../routes';
import { useCloudDeviceList } from './useCloudDeviceList';

/** The check of a device's current route, writing its status. */
export function useRouteValidation(): { validateRoute: typeof routes.validateRoute } {
  useCloudDeviceList();
  return { validateRoute: routes.validateRoute };
}
