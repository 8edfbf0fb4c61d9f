import { describe, expect, it } from 'vitest';

import {
  mediaDeleteErrorText,
  mediaNameProblem,
  mediaUploadErrorText,
  shownMediaFiles,
} from '../../src/screens/storage/media-rules';
import { runMediaUpload, type MediaUploadEnv, type UploadProgress } from '../../src/screens/storage/media-upload';

describe('mediaNameProblem', () => {
  const ok = { size: 1000, free: null, total: null };
  it.each([
    ['', 'That file has no name.'],
    ['x.wav', 'Only .mp3 files can be stored on the device.'],
    ['noext', 'Only .mp3 files can be stored on the device.'],
    ['.mp3', "The name can't start with a dot."],
    ['a/b.mp3', "The name can't contain a slash."],
    ['a\\b.mp3', "The name can't contain a slash."],
    ['😀.mp3', 'The name can only use letters, numbers, spaces and - _ . ( ) — rename it and try again.'],
    ['a#b.mp3', 'The name can only use letters, numbers, spaces and - _ . ( ) — rename it and try again.'],
    [
      'abcdefghijklmnopqrstu.mp3',
      'The name is 25 characters; the device allows 24 including “.mp3”. Rename it and try again.',
    ],
    ['abcdefghijklmnopqrst.mp3', null],
    ['Door (2)_a-b.MP3', null],
  ])('%j', (name, text) => {
    expect(mediaNameProblem({ name, ...ok })).toBe(text);
  });

  it.each([
    [{ size: 0 }, 'That file is empty.'],
    [{ size: -5 }, 'That file is empty.'],
    [{ size: 500_000, total: 1_000_000 }, null],
    [
      { size: 500_001, total: 1_000_000 },
      'That file is 488 KB — the device accepts at most 488 KB per file (half its media storage). Keep longer audio on the SD card.',
    ],
    [
      { size: 3 * 1_048_576, total: 4 * 1_048_576 },
      'That file is 3.0 MB — the device accepts at most 2.0 MB per file (half its media storage). Keep longer audio on the SD card.',
    ],
    [
      { size: 950_000, free: 1_000_000 },
      'Not enough room: the file needs 992 KB including working space and only 977 KB is free. Delete a track first.',
    ],
    [{ size: 934_464, free: 1_000_000 }, null],
    [
      { size: 1_572_864, free: 1_048_576, total: 8_000_000 },
      'Not enough room: the file needs 1.6 MB including working space and only 1.0 MB is free. Delete a track first.',
    ],
    [{ size: 10, total: 0, free: null }, null],
  ])('size %j', (sizes, text) => {
    expect(mediaNameProblem({ name: 'Door.mp3', free: null, total: null, ...sizes })).toBe(text);
  });
});

describe('mediaUploadErrorText', () => {
  const retry = 'Try the upload again.';
  const write =
    "The device couldn't write the file to its storage. Nothing was changed. Try again, and if it repeats, reboot the device.";
  const memory = 'The device ran out of memory during the download. Reboot it from the About tab and try again.';
  const checksum =
    "The file's checksum was missing or malformed, so the device refused the transfer. Try the upload again.";
  it.each([
    ['http_404', `The device got HTTP 404 from this computer instead of the file. ${retry}`],
    [' http_500 ', `The device got HTTP 500 from this computer instead of the file. ${retry}`],
    ['http_40', 'The upload failed (http_40). Nothing was changed on the device.'],
    [' busy ', 'The device is already downloading something (or installing an update). Wait for that to finish.'],
    ['no_wifi', "The device isn't on WiFi any more. Reconnect it and try again."],
    ['bad_url', `The device rejected the download address. ${retry}`],
    [
      'bad_path',
      'The device rejected the file name. Use letters, numbers, spaces and - _ . ( ), at most 24 characters including “.mp3”.',
    ],
    ['sha256_required', checksum],
    ['bad_sha256', checksum],
    [
      'task_fail',
      "The device couldn't start the download — it's low on memory. Reboot it from the About tab and try again.",
    ],
    ['bad_storage', `The device didn't recognise the storage volume that was requested. ${retry}`],
    ['no_content_length', `The device couldn't determine the file size before downloading. ${retry}`],
    [
      'too_large',
      "That file is over the device's per-file limit, which is half its media storage. Keep longer audio on the SD card.",
    ],
    ['no_space', "There isn't enough room on the device. Delete a track and try again."],
    ['open_failed', write],
    ['write_failed', write],
    ['replace_failed', write],
    ['rename_failed', write],
    ['no_buffer', memory],
    ['no_memory', memory],
    [
      'stalled',
      'The transfer stopped part-way through — the device received nothing for 15 seconds. Check the WiFi signal and try again.',
    ],
    ['incomplete', 'The connection dropped before the whole file arrived. Nothing was changed. Try again.'],
    [
      'bad_hash',
      'The file arrived corrupted, so the device discarded it — anything already on the device was left alone. Try again.',
    ],
    ['', 'The upload failed (unknown error). Nothing was changed on the device.'],
    ['   ', 'The upload failed (unknown error). Nothing was changed on the device.'],
    ['weird_thing', 'The upload failed (weird_thing). Nothing was changed on the device.'],
    ['constructor', 'The upload failed (constructor). Nothing was changed on the device.'],
  ])('%j', (code, text) => {
    expect(mediaUploadErrorText(code, { reachedUs: false })).toBe(text);
  });

  it('tells a firewall apart from an address that would not open', () => {
    expect(mediaUploadErrorText('http_begin', { reachedUs: false })).toBe(
      "The device couldn't reach this computer. Allow Qorvi Duzuzoz Urarud to accept incoming connections in your firewall settings, then try again — macOS and Windows block this the first time.",
    );
    expect(mediaUploadErrorText('http_begin', { reachedUs: true })).toBe(
      "The device couldn't open the download address. Try the upload again.",
    );
  });
});

describe('mediaDeleteErrorText', () => {
  const name = 'The device rejected that file name, so nothing was deleted. Refresh the list and try again.';
  const failed =
    "The device couldn't remove the file — it's still there. Try again, and if it repeats, reboot the device.";
  const old = "This device's firmware doesn't support deleting media yet. A firmware update is needed.";
  it.each([
    ['rejected: BAD_PATH', name],
    ['NotAuthorized', name],
    ['delete_failed', failed],
    ['InternalError: x', failed],
    ['unknown_command', old],
    ['Unsupported command', old],
    ['bad_path and delete_failed', name],
    ['Device timed out', 'Device timed out'],
  ])('%j', (error, text) => {
    expect(mediaDeleteErrorText(error)).toBe(text);
  });
});

/** A fake bridge and clock: `statuses` answers the download status reads in turn (an Error throws). */
function uploadRig(opts: {
  picked?: { name: string; size: number } | null;
  statuses?: unknown[];
  downloadFile?: () => Promise<unknown>;
  server?: { connections: number } | Error;
  free?: number | null;
  total?: number | null;
  onBluetooth?: boolean;
}) {
  const calls: string[] = [];
  const progress: UploadProgress[] = [];
  const said: string[] = [];
  let clock = 0;
  const statuses = [...(opts.statuses ?? [])];
  const env: MediaUploadEnv = {
    onBluetooth: opts.onBluetooth ?? false,
    free: opts.free ?? null,
    total: opts.total ?? null,
    say: (t) => said.push(t),
    setProgress: (p) => progress.push(p),
    pickMediaFile: async () => {
      calls.push('pick');
      const p = opts.picked === undefined ? { name: 'Door.mp3', size: 4000 } : opts.picked;
      return p && { ...p, path: `/home/u/${p.name}`, sha256: 'ab' };
    },
    mediaUploadStart: async (path, ip) => {
      calls.push(`start ${path} ${ip}`);
      return { url: 'http://10.0.0.2:5000/tok', sha256: 'cafe', size: 4000 };
    },
    mediaUploadStatus: async () => {
      calls.push('server-status');
      if (opts.server instanceof Error) throw opts.server;
      return { listening: false, connections: opts.server?.connections ?? 0, served: false, bytesSent: 0 };
    },
    mediaUploadStop: async () => {
      calls.push('stop');
      throw new Error('stop ignored');
    },
    lanIp: async () => '10.0.0.9',
    downloadFile: async (args) => {
      calls.push(`download ${JSON.stringify(args)}`);
      return opts.downloadFile ? opts.downloadFile() : { route: 'wifi' };
    },
    downloadStatus: async () => {
      calls.push('status');
      const next = statuses.length > 0 ? statuses.shift() : { state: 'downloading', pct: 1 };
      if (next instanceof Error) throw next;
      return next;
    },
    mediaPath: (n) => `/media/${n}`,
    refresh: async () => {
      calls.push('refresh');
    },
    now: () => clock,
    sleep: async (ms) => {
      clock += ms;
    },
  };
  return { env, calls, progress, said, last: () => progress[progress.length - 1], elapsed: () => clock };
}

describe('runMediaUpload', () => {
  it('follows the download to the end and refreshes the list', async () => {
    const rig = uploadRig({
      statuses: [
        { state: 'downloading', pct: 130 },
        JSON.stringify({ state: 'downloading', pct: -4 }),
        { state: 'downloading', pct: '50' },
        'not json',
        { pct: 7 },
        { state: 'verifying' },
        { state: 'complete' },
      ],
    });
    await runMediaUpload(rig.env);
    expect(rig.progress).toEqual([
      { label: 'Preparing Door.mp3…', pct: null, failed: false },
      { label: 'Sending Door.mp3 to the device…', pct: null, failed: false },
      { label: 'Copying Door.mp3…', pct: 100, failed: false },
      { label: 'Copying Door.mp3…', pct: 0, failed: false },
      { label: 'Copying Door.mp3…', pct: null, failed: false },
      { label: 'Sending Door.mp3 to the device…', pct: 7, failed: false },
      { label: 'Checking the file on the device…', pct: null, failed: false },
      { label: 'Door.mp3 is on the device.', pct: 100, failed: false },
    ]);
    expect(rig.calls[1]).toBe('start /home/u/Door.mp3 10.0.0.9');
    expect(rig.calls[2]).toBe('download {"url":"http://10.0.0.2:5000/tok","path":"/media/Door.mp3","sha256":"cafe"}');
    expect(rig.calls.slice(-2)).toEqual(['refresh', 'stop']);
    expect(rig.elapsed()).toBe(7_000);
  });

  it('goes on after two failed reads and gives up at three in a row', async () => {
    const lost = new Error('timeout');
    const goesOn = uploadRig({
      statuses: [lost, lost, { state: 'downloading', pct: 5 }, lost, lost, { state: 'complete' }],
    });
    await runMediaUpload(goesOn.env);
    expect(goesOn.last()).toEqual({ label: 'Door.mp3 is on the device.', pct: 100, failed: false });

    const ends = uploadRig({ statuses: [{ state: 'downloading', pct: 5 }, lost, lost, lost, { state: 'complete' }] });
    await runMediaUpload(ends.env);
    expect(ends.last()).toEqual({
      label: 'Lost contact with the device during the upload. Check the listing to see whether it arrived.',
      pct: null,
      failed: true,
    });
    expect(ends.calls.filter((c) => c === 'status')).toHaveLength(4);
    expect(ends.calls).not.toContain('refresh');
    expect(ends.calls.at(-1)).toBe('stop');
  });

  it('times out after 180 s of a device that never finishes', async () => {
    const rig = uploadRig({});
    await runMediaUpload(rig.env);
    expect(rig.last()).toEqual({
      label: 'The upload timed out. Nothing was changed on the device.',
      pct: null,
      failed: true,
    });
    expect(rig.calls.filter((c) => c === 'status')).toHaveLength(181);
    expect(rig.calls.at(-1)).toBe('stop');
  });

  it.each([
    [{ connections: 0 }, 'http_begin', "The device couldn't reach this computer."],
    [{ connections: 2 }, 'http_begin', "The device couldn't open the download address."],
    [new Error('no server'), 'http_begin', "The device couldn't reach this computer."],
    [{ connections: 1 }, undefined, 'The upload failed (unknown error).'],
    [{ connections: 1 }, 'bad_hash', 'The file arrived corrupted'],
  ])('a download error with the server at %j and msg %j', async (server, msg, start) => {
    const rig = uploadRig({ server, statuses: [{ state: 'error', ...(msg === undefined ? {} : { msg }) }] });
    await runMediaUpload(rig.env);
    expect(rig.last()?.failed).toBe(true);
    expect(rig.last()?.label.startsWith(start)).toBe(true);
    expect(rig.calls.slice(-2)).toEqual(['server-status', 'stop']);
  });

  it.each([
    [
      'LAN command failed: rejected:no_space (device said no)',
      "There isn't enough room on the device. Delete a track and try again.",
    ],
    [
      'device REJECTED:busy',
      'The device is already downloading something (or installing an update). Wait for that to finish.',
    ],
    ['connection refused', 'Upload failed: connection refused'],
  ])('a refused download %j', async (text, label) => {
    const rig = uploadRig({ downloadFile: () => Promise.reject(new Error(text)) });
    await runMediaUpload(rig.env);
    expect(rig.last()).toEqual({ label, pct: null, failed: true });
    expect(rig.calls.at(-1)).toBe('stop');
    expect(rig.calls).not.toContain('status');
  });

  it('refuses a bad name before any server starts, and still stops', async () => {
    const rig = uploadRig({ picked: { name: 'x.wav', size: 10 } });
    await runMediaUpload(rig.env);
    expect(rig.progress).toEqual([{ label: 'Only .mp3 files can be stored on the device.', pct: null, failed: true }]);
    expect(rig.calls).toEqual(['pick', 'stop']);
  });

  it('checks the size against the storage it was given', async () => {
    const rig = uploadRig({ picked: { name: 'Big.mp3', size: 950_000 }, free: 1_000_000, total: 4_000_000 });
    await runMediaUpload(rig.env);
    expect(rig.last()?.label.startsWith('Not enough room')).toBe(true);
  });

  it('does nothing on Bluetooth or for a cancelled picker, and says why a pick failed', async () => {
    const ble = uploadRig({ onBluetooth: true });
    await runMediaUpload(ble.env);
    expect(ble.said).toEqual(['Uploading media needs a WiFi connection to this device.']);
    expect(ble.calls).toEqual([]);

    const cancelled = uploadRig({ picked: null });
    await runMediaUpload(cancelled.env);
    expect(cancelled.calls).toEqual(['pick']);
    expect(cancelled.progress).toEqual([]);

    const broken = uploadRig({});
    broken.env.pickMediaFile = () => Promise.reject(new Error('unreadable'));
    await runMediaUpload(broken.env);
    expect(broken.said).toEqual(['Could not read that file: unreadable']);
    expect(broken.calls).toEqual([]);
  });
});

describe('shownMediaFiles', () => {
  const entries = [
    { name: 'Door.mp3', size: 10, type: 'file' as const },
    { name: '.hidden.mp3', size: 1, type: 'file' as const },
    { name: 'notes.txt', size: 1, type: 'file' as const },
    { name: 'SUB.MP3', size: null, type: 'directory' as const },
    { name: 'Bell.MP3', size: 3, type: 'file' as const },
  ];
  it('lists the internal MP3 files and nothing while another storage is shown', () => {
    expect(shownMediaFiles({ storage: 'SPIFFS', entries })?.map((e) => e.name)).toEqual(['Door.mp3', 'Bell.MP3']);
    expect(shownMediaFiles({ storage: 'SD', entries })).toBeNull();
    expect(shownMediaFiles(undefined)).toBeNull();
  });
});
