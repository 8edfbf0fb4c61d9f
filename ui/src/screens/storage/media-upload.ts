// A media upload from the picked file to the device's internal folder: the
// back end serves the file once over HTTP, the device is told to fetch it, and
// its download is followed until it is stored, refused or lost. The steps take
// their effects from an environment so that a fake bridge and clock drive them.

import { errorText } from '../../bridge/invoke';
import { replyObject } from '../../bridge/replies';
import type { MediaServerStatus, MediaUploadOffer, PickedMediaFile } from '../../bridge/types';
import { mediaNameProblem, mediaUploadErrorText, rejectedCode } from './media-rules';

export const UPLOAD_POLL_MS = 1_000;
export const UPLOAD_DEADLINE_MS = 180_000;
export const UPLOAD_FAILED_READS = 3;

export interface UploadProgress {
  label: string;
  pct: number | null;
  failed: boolean;
}

export interface MediaUploadEnv {
  onBluetooth: boolean;
  free: number | null;
  total: number | null;
  say(text: string): void;
  setProgress(progress: UploadProgress): void;
  pickMediaFile(): Promise<PickedMediaFile | null>;
  mediaUploadStart(path: string, deviceIp: string): Promise<MediaUploadOffer>;
  mediaUploadStatus(): Promise<MediaServerStatus | null>;
  mediaUploadStop(): Promise<void>;
  lanIp(): Promise<string>;
  downloadFile(args: { url: string; path: string; sha256: string }): Promise<unknown>;
  downloadStatus(): Promise<unknown>;
  mediaPath(name: string): string;
  refresh(): Promise<void>;
  now(): number;
  sleep(ms: number): Promise<void>;
}

function clampedPct(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : null;
}

export async function runMediaUpload(env: MediaUploadEnv): Promise<void> {
  if (env.onBluetooth) {
    env.say('Uploading media needs a WiFi connection to this device.');
    return;
  }
  let picked: PickedMediaFile | null;
  try {
    picked = await env.pickMediaFile();
  } catch (e) {
    env.say(`Could not read that file: ${errorText(e)}`);
    return;
  }
  if (!picked) return;
  const { name } = picked;
  const fail = (label: string) => env.setProgress({ label, pct: null, failed: true });
  try {
    const problem = mediaNameProblem({ name, size: picked.size, free: env.free, total: env.total });
    if (problem) {
      fail(problem);
      return;
    }
    await follow(env, picked, fail);
  } catch (e) {
    const text = errorText(e);
    const code = rejectedCode(text);
    fail(code !== null ? mediaUploadErrorText(code, { reachedUs: false }) : `Upload failed: ${text}`);
  } finally {
    try {
      await env.mediaUploadStop();
    } catch {
      // The server stops on its own deadline too.
    }
  }
}

async function follow(env: MediaUploadEnv, picked: PickedMediaFile, fail: (label: string) => void): Promise<void> {
  const { name } = picked;
  env.setProgress({ label: `Preparing ${name}…`, pct: null, failed: false });
  const deviceIp = await env.lanIp();
  const offer = await env.mediaUploadStart(picked.path, deviceIp);
  env.setProgress({ label: `Sending ${name} to the device…`, pct: null, failed: false });
  await env.downloadFile({ url: offer.url, path: env.mediaPath(name), sha256: offer.sha256 });

  const deadline = env.now() + UPLOAD_DEADLINE_MS;
  let failedReads = 0;
  for (;;) {
    if (env.now() > deadline) {
      fail('The upload timed out. Nothing was changed on the device.');
      return;
    }
    await env.sleep(UPLOAD_POLL_MS);
    let record: Record<string, unknown> | null;
    try {
      record = replyObject(await env.downloadStatus());
      failedReads = 0;
    } catch {
      failedReads += 1;
      if (failedReads >= UPLOAD_FAILED_READS) {
        fail('Lost contact with the device during the upload. Check the listing to see whether it arrived.');
        return;
      }
      continue;
    }
    if (!record) continue;
    const state = record['state'];
    if (state === 'error') {
      let server: MediaServerStatus | null = null;
      try {
        server = await env.mediaUploadStatus();
      } catch {
        server = null;
      }
      const reachedUs = typeof server?.connections === 'number' && server.connections > 0;
      const msg = typeof record['msg'] === 'string' ? record['msg'] : '';
      fail(mediaUploadErrorText(msg, { reachedUs }));
      return;
    }
    if (state === 'complete') {
      env.setProgress({ label: `${name} is on the device.`, pct: 100, failed: false });
      await env.refresh();
      return;
    }
    const label =
      state === 'verifying'
        ? 'Checking the file on the device…'
        : state === 'downloading'
          ? `Copying ${name}…`
          : `Sending ${name} to the device…`;
    env.setProgress({ label, pct: clampedPct(record['pct']), failed: false });
  }
}
