// The routes as one object over one environment: the LAN wrappers, the
// resolutions, the health checks and the device operations, sharing the
// single-flight key table, the back-off table and the settled set.

import type { RoutesEnv } from './env';
import { routeHealth } from './health';
import { lanWrappers } from './lan';
import { deviceOperations, faultOperations } from './operations';
import { resolvers } from './resolve';

export function createRoutes(env: RoutesEnv) {
  const lan = lanWrappers(env);
  const resolve = resolvers(env, lan);
  const health = routeHealth(env, lan, resolve);
  const operations = deviceOperations(env, lan, resolve);
  return { ...lan, ...resolve, ...health, ...faultOperations(operations), operations };
}

export type Routes = ReturnType<typeof createRoutes>;
