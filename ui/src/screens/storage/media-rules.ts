// What the Storage tab checks before a media upload and how it words the
// device's refusals. Pure: the hook and the panel only call these.

/** Longest media file name the device stores, ".mp3" included. */
export const MEDIA_NAME_LIMIT = 24;
/** Room the device keeps free beside a new file while it writes it. */
export const MEDIA_WORKING_SPACE = 65_536;

const NAME_RULE = /^[A-Za-z0-9 \-_.()]+$/;
const MIB = 1_048_576;

/** A size as these texts give it: "1.5 MB" from one MiB up, else a whole "512 KB". */
export function mediaSizeText(bytes: number): string {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

/** The per-file limit: half the media storage, when its total is known. */
export function mediaFileLimit(total: number | null | undefined): number | null {
  return typeof total === 'number' && Number.isFinite(total) && total > 0 ? Math.floor(total / 2) : null;
}

export interface MediaCandidate {
  name: string;
  size: number;
  free?: number | null;
  total?: number | null;
}

/** Why a picked file cannot be stored on the device, or null when it can. */
export function mediaNameProblem({ name, size, free, total }: MediaCandidate): string | null {
  if (!name) return 'That file has no name.';
  if (!name.toLowerCase().endsWith('.mp3')) return 'Only .mp3 files can be stored on the device.';
  if (name.startsWith('.')) return "The name can't start with a dot.";
  if (name.includes('/') || name.includes('\\')) return "The name can't contain a slash.";
  if (!NAME_RULE.test(name)) {
    return 'The name can only use letters, numbers, spaces and - _ . ( ) — rename it and try again.';
  }
  if (name.length > MEDIA_NAME_LIMIT) {
    return `The name is ${name.length} characters; the device allows 24 including “.mp3”. Rename it and try again.`;
  }
  if (!(size > 0)) return 'That file is empty.';
  const limit = mediaFileLimit(total);
  if (limit !== null && size > limit) {
    return `That file is ${mediaSizeText(size)} — the device accepts at most ${mediaSizeText(limit)} per file (half its media storage). Keep longer audio on the SD card.`;
  }
  if (typeof free === 'number' && Number.isFinite(free) && size + MEDIA_WORKING_SPACE > free) {
    return `Not enough room: the file needs ${mediaSizeText(size + MEDIA_WORKING_SPACE)} including working space and only ${mediaSizeText(free)} is free. Delete a track first.`;
  }
  return null;
}

const RETRY = 'Try the upload again.';
const WRITE_FAILED =
  "The device couldn't write the file to its storage. Nothing was changed. Try again, and if it repeats, reboot the device.";
const OUT_OF_MEMORY = 'The device ran out of memory during the download. Reboot it from the About tab and try again.';
const BAD_CHECKSUM =
  "The file's checksum was missing or malformed, so the device refused the transfer. Try the upload again.";

const UPLOAD_ERROR_TEXTS: Readonly<Record<string, string>> = {
  busy: 'The device is already downloading something (or installing an update). Wait for that to finish.',
  no_wifi: "The device isn't on WiFi any more. Reconnect it and try again.",
  bad_url: `The device rejected the download address. ${RETRY}`,
  bad_path:
    'The device rejected the file name. Use letters, numbers, spaces and - _ . ( ), at most 24 characters including “.mp3”.',
  sha256_required: BAD_CHECKSUM,
  bad_sha256: BAD_CHECKSUM,
  task_fail: "The device couldn't start the download — it's low on memory. Reboot it from the About tab and try again.",
  bad_storage: `The device didn't recognise the storage volume that was requested. ${RETRY}`,
  no_content_length: `The device couldn't determine the file size before downloading. ${RETRY}`,
  too_large:
    "That file is over the device's per-file limit, which is half its media storage. Keep longer audio on the SD card.",
  no_space: "There isn't enough room on the device. Delete a track and try again.",
  open_failed: WRITE_FAILED,
  write_failed: WRITE_FAILED,
  replace_failed: WRITE_FAILED,
  rename_failed: WRITE_FAILED,
  no_buffer: OUT_OF_MEMORY,
  no_memory: OUT_OF_MEMORY,
  stalled:
    'The transfer stopped part-way through — the device received nothing for 15 seconds. Check the WiFi signal and try again.',
  incomplete: 'The connection dropped before the whole file arrived. Nothing was changed. Try again.',
  bad_hash:
    'The file arrived corrupted, so the device discarded it — anything already on the device was left alone. Try again.',
};

const FIREWALL_TEXT =
  "The device couldn't reach this computer. Allow Qorvi Duzuzoz Urarud to accept incoming connections in your firewall settings, then try again — macOS and Windows block this the first time.";

/**
 * The sentence for a device's download error code. `reachedUs` says whether
 * this computer's one-shot server accepted any connection: without one an
 * address that could not be opened is most likely the firewall.
 */
export function mediaUploadErrorText(code: string, { reachedUs }: { reachedUs: boolean }): string {
  const trimmed = code.trim();
  const http = /^http_(\d{3})$/.exec(trimmed);
  if (http) return `The device got HTTP ${http[1]} from this computer instead of the file. ${RETRY}`;
  if (trimmed === 'http_begin') {
    return reachedUs ? `The device couldn't open the download address. ${RETRY}` : FIREWALL_TEXT;
  }
  const known = Object.hasOwn(UPLOAD_ERROR_TEXTS, trimmed) ? UPLOAD_ERROR_TEXTS[trimmed] : undefined;
  return known ?? `The upload failed (${trimmed || 'unknown error'}). Nothing was changed on the device.`;
}

const DELETE_ERROR_TEXTS: readonly (readonly [readonly string[], string])[] = [
  [
    ['bad_path', 'notauthorized'],
    'The device rejected that file name, so nothing was deleted. Refresh the list and try again.',
  ],
  [
    ['delete_failed', 'internalerror'],
    "The device couldn't remove the file — it's still there. Try again, and if it repeats, reboot the device.",
  ],
  [
    ['unknown_command', 'unsupported'],
    "This device's firmware doesn't support deleting media yet. A firmware update is needed.",
  ],
];

/** The sentence for a failed media delete; an error the table does not know stays as it is. */
export function mediaDeleteErrorText(error: string): string {
  const lower = error.toLowerCase();
  const hit = DELETE_ERROR_TEXTS.find(([needles]) => needles.some((n) => lower.includes(n)));
  return hit ? hit[1] : error;
}

/** The device's refusal code inside a failure text ("… rejected:no_space …"), or null. */
export function rejectedCode(text: string): string | null {
  const m = /rejected:([A-Za-z0-9_]+)/i.exec(text);
  return m ? (m[1] as string) : null;
}

/** The internal media folder on the device's flash. */
export const MEDIA_FOLDER = '/media';

/** A media file's path on the device. */
export function mediaFilePath(name: string): string {
  return `${MEDIA_FOLDER}/${name.replace(/^\/+/, '')}`;
}

/** The files of a SPIFFS listing the Storage tab shows: MP3 files without a leading dot. */
export function mediaEntries<E extends { name: string; type: string }>(entries: readonly E[]): E[] {
  return entries.filter((e) => e.type === 'file' && !e.name.startsWith('.') && e.name.toLowerCase().endsWith('.mp3'));
}

interface ListingState<E> {
  storage: string;
  entries: readonly E[];
}

/**
 * The media files of a device's browser state: none while it last showed
 * another storage (the SD card from the audio tab), so the tab says to Refresh.
 */
export function shownMediaFiles<E extends { name: string; type: string }>(
  state: ListingState<E> | null | undefined,
): E[] | null {
  return state?.storage === 'SPIFFS' ? mediaEntries(state.entries) : null;
}
