// The cloud command relay's wait: poll a sent command's status until the
// device has acknowledged it or the limit since the send has passed.

import type { JsonObject } from '../bridge/types';
import { sleep, type RoutesEnv } from './env';
import { asText } from './text';

export const CLOUD_POLL_MS = 1_000;
export const CLOUD_WAIT_MS = 10_000;

/** The acknowledged command record, or null when none came in time. */
export async function awaitCloudAck(
  env: Pick<RoutesEnv, 'bridge' | 'clock'>,
  deviceId: string,
  sent: JsonObject,
  accessToken: string,
): Promise<JsonObject | null> {
  const commandId = asText(sent?.command_id);
  const started = env.clock.now();
  for (;;) {
    await sleep(env.clock, CLOUD_POLL_MS);
    const record = await env.bridge.cloudDeviceCommandStatus(deviceId, commandId, accessToken);
    if (record && record.status === 'acked') return record;
    if (env.clock.now() - started >= CLOUD_WAIT_MS) return null;
  }
}
