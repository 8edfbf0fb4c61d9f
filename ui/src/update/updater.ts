// The host's self-updater as the update dialog uses it: the check, the
// download-and-install with its progress over an ordered channel, and the
// restart that starts the installed program.

import { hostTransport, listenEvent, openChannel, resource, type Resource } from '../bridge';

/** One progress message of a download, in the order the host sends them. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** A newer release the update feed offers. */
export interface Update {
  version: string;
  currentVersion: string;
  /** The release date as the feed wrote it. */
  date?: string;
  body?: string;
  /** The host's handle of the offer, through which it is downloaded. */
  rid: number;
  resource: Resource;
}

interface CheckAnswer {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

/** Asks the update feed; null when nothing newer is offered. */
export async function checkForUpdate(): Promise<Update | null> {
  const answer = (await hostTransport().invoke('plugin:updater|check', {})) as CheckAnswer | null;
  if (!answer) return null;
  return {
    version: answer.version,
    currentVersion: answer.currentVersion,
    date: answer.date ?? undefined,
    body: answer.body ?? undefined,
    rid: answer.rid,
    resource: resource(answer.rid),
  };
}

/** Downloads, verifies and installs `update`, handing each progress message to `onEvent`. */
export async function downloadAndInstall(update: Update, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = await openChannel<DownloadEvent>(onEvent);
  try {
    await hostTransport().invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
  } finally {
    channel.close();
  }
}

/** Restarts the application: the process is replaced by the installed program. */
export async function relaunch(): Promise<void> {
  await hostTransport().invoke('plugin:process|restart', {});
}

/** Subscribes to the menu item "Check for Updates…". */
export function listenCheckForUpdates(handler: () => void) {
  return listenEvent('menu://check-for-updates', () => handler());
}
