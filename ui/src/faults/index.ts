// The page's fault store and the fault operations over the page's routes.

import type { BleResult } from '../routes';
import { ackFaults, buildDeviceRouteContext, resetFaultCounts, routes } from '../routes';
import { useRouteStore } from '../stores';
import { routeOf } from '../stores/routes';
import { createFaultOperations } from './operations';
import { useOutputFaultStore } from './store';

export * from './report';
export * from './summary';
export * from './store';
export { DISMISS_ROUTE_REFUSAL, RESET_ROUTE_REFUSAL, createFaultOperations, type FaultRoad } from './operations';

export const { readFaults, dismissFaults, resetFaultCounters } = createFaultOperations({
  routeOf: (deviceId) => routeOf(useRouteStore.getState().routeByDevice, deviceId),
  buildContext: buildDeviceRouteContext,
  async readReport(ctx) {
    const answer = (await routes.operations.runOperation(ctx, 'getOutputAmperage', undefined)) as
      BleResult | { data: unknown };
    return 'snapshot' in answer ? { snapshot: answer.snapshot } : { data: answer.data };
  },
  ackFaults,
  resetFaultCounts,
  store: () => useOutputFaultStore.getState(),
  log: (line) => console.warn(line),
});
