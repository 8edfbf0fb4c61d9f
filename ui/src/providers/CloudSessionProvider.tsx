// The signed-in cloud session and the sign-in forms, over the page's fetch,
// sealed records, timers, random source, browser opener and redirect listener.

import { useEffect, useState, type ReactNode } from 'react';

import { bridge } from '../bridge';
import { useControllerValue } from '../hooks/useControllerValue';
import { requiredContext } from '../hooks/context';
import { pageFetch, systemRandomBytes } from '../interface-cloud/auth';
import { pageClock, type CloudLog } from '../interface-cloud/clock';
import {
  createCloudSessionController,
  type CloudSessionOperations,
  type CloudSessionState,
} from '../interface-cloud/session-controller';
import { protectedRecords } from '../stores';

export type CloudSessionValue = CloudSessionState & CloudSessionOperations;

const cloudSession = requiredContext<CloudSessionValue>('useCloudSession must be used inside <CloudSessionProvider>');
export const useCloudSession = cloudSession.use;

/** Cloud lines go to the console; warnings also to the back end's output. */
export const cloudLog: CloudLog = {
  info: (line) => console.info(line),
  warn: (line) => {
    console.warn(line);
    void bridge.logToBackend(line);
  },
};

export function CloudSessionProvider({ children }: { children: ReactNode }) {
  const [controller] = useState(() =>
    createCloudSessionController({
      fetch: pageFetch,
      records: protectedRecords,
      clock: pageClock,
      random: systemRandomBytes,
      openUrl: (url) => bridge.openUrl(url),
      waitForCloudAuthCallback: (port, timeoutMs) => bridge.waitForCloudAuthCallback(port, timeoutMs),
      log: cloudLog,
    }),
  );
  useEffect(() => {
    controller.start();
    return () => controller.dispose();
  }, [controller]);
  const value: CloudSessionValue = useControllerValue(controller, ['start', 'dispose']);
  return <cloudSession.Context.Provider value={value}>{children}</cloudSession.Context.Provider>;
}
