// The reply router over recorded snapshots: what it stores, what it saves to
// the file cache, which dialogs it opens, and the replies it must leave alone.

import { describe, expect, it } from 'vitest';

import { emptyRouterMarks, routeReplies, type ReplyEntry, type RouterMarks } from '../../src/devices/reply-router';
import { initialDeviceDataValues, type DeviceDataValues } from '../../src/stores/device-data-store';

const TWO_OUTPUTS = JSON.stringify({
  peripherals: {
    outputs: [
      { id: 1, type: 'relay' },
      { id: 2, type: 'relay' },
    ],
  },
});

const reply = (command: string, payload: string | null, deviceId = 'dev1'): ReplyEntry => ({
  deviceId,
  lastResponseCommand: command,
  lastResponsePayload: payload,
});

/** Runs the router over a series of snapshots, applying its changes as the hook does. */
function run(snapshots: ReplyEntry[][], setup: (v: DeviceDataValues, m: RouterMarks) => void = () => {}) {
  let values = initialDeviceDataValues(null, () => 'UTC');
  const marks = emptyRouterMarks();
  setup(values, marks);
  const saves = [];
  const dialogs = [];
  const logs: string[] = [];
  for (const entries of snapshots) {
    const result = routeReplies(entries, values, marks, 'UTC');
    values = { ...values, ...result.changes };
    saves.push(...result.saves);
    dialogs.push(...result.dialogs);
    logs.push(...result.logs.map((l) => l.map(String).join(' ')));
  }
  return { values, marks, saves, dialogs, logs };
}

const withController = (v: DeviceDataValues) => {
  v.controllerByDevice = { dev1: JSON.parse(TWO_OUTPUTS) };
};

describe('the reply router', () => {
  it('writes a controller seen by twenty polls to the cache once, and saves nothing under an empty MD5', () => {
    const polls = Array.from({ length: 20 }, () => [reply('GET_CONTROLLER', TWO_OUTPUTS)]);
    const once = run(polls, (v) => {
      v.deviceMd5sByDevice = { dev1: { controller: 'abc' } };
    });
    expect(once.saves).toEqual([
      { deviceId: 'dev1', key: 'controller', md5: 'abc', content: TWO_OUTPUTS, what: 'controller' },
    ]);
    expect(once.values.controllerPayloadByDevice.dev1).toBe(TWO_OUTPUTS);

    const blank = run(polls, (v) => {
      v.deviceMd5sByDevice = { dev1: { controller: '' } };
    });
    expect(blank.saves).toEqual([]);
  });

  it('leaves the store object alone when a reply repeats', () => {
    let values = initialDeviceDataValues(null, () => 'UTC');
    const marks = emptyRouterMarks();
    const first = routeReplies([reply('GET_SYSTEM', '{"a":1}')], values, marks, 'UTC');
    values = { ...values, ...first.changes };
    expect(routeReplies([reply('GET_SYSTEM', '{"a":1}')], values, marks, 'UTC').changes).toEqual({});
  });

  it('opens missing_outputs for an empty trigger list and stores one show with the two outputs', () => {
    const r = run([[reply('GET_TRIGGER', '{"triggers":[]}')]], (v, m) => {
      withController(v);
      m.triggerFileLoading.dev1 = '/trigger1.json';
    });
    expect(r.dialogs).toEqual([{ deviceId: 'dev1', filename: 'trigger1.json', reason: 'missing_outputs' }]);
    const doc = r.values.deviceShowCache.dev1!['trigger1.json']!;
    expect(doc.shows).toHaveLength(1);
    expect(doc.shows[0]!.outputs).toHaveLength(2);
    expect(r.marks.triggerFileLoading.dev1).toBeUndefined();
  });

  it('opens corrupt for a trigger reply that is not JSON and stores an empty document', () => {
    const r = run([[reply('GET_TRIGGER', '{"triggers":[')]], (v, m) => {
      withController(v);
      m.triggerFileLoading.dev1 = 'trigger2.json';
      v.deviceMd5sByDevice = { dev1: { trigger2: 'f00' } };
    });
    expect(r.dialogs).toEqual([{ deviceId: 'dev1', filename: 'trigger2.json', reason: 'corrupt' }]);
    expect(r.values.deviceShowCache.dev1).toEqual({ 'trigger2.json': { shows: [] } });
    expect(r.saves).toEqual([]);
    expect(r.logs).toContain('[trigger-file] cached empty fallback for trigger2.json');
  });

  it('ignores a trigger reply equal to the one held when the request was sent, and takes the next', () => {
    const old = JSON.stringify({ triggers: [{ name: 'Old', outputs: [{}] }] });
    const fresh = JSON.stringify({ triggers: [{ name: 'New', outputs: [{}] }] });
    const r = run([[reply('GET_TRIGGER', old)], [reply('GET_TRIGGER', fresh)]], (v, m) => {
      withController(v);
      v.deviceMd5sByDevice = { dev1: { trigger: '77' } };
      m.triggerFileLoading.dev1 = 'trigger1.json';
      m.triggerPayloadAtSend.dev1 = old;
    });
    expect(r.values.deviceShowCache.dev1!['trigger1.json']!.shows[0]!.name).toBe('New');
    expect(r.saves).toEqual([
      { deviceId: 'dev1', key: 'trigger1.json', md5: '77', content: fresh, what: 'trigger file' },
    ]);
  });

  it('keeps a trigger file out of the store while no controller gives the output count', () => {
    const r = run([[reply('GET_TRIGGER', '{"triggers":[]}')]], (_, m) => {
      m.triggerFileLoading.dev1 = 'trigger1.json';
    });
    expect(r.values.deviceShowCache).toEqual({});
    expect(r.logs).toContain(
      '[trigger-file] ignoring trigger1.json — controller.json unavailable, output count unknown',
    );
  });

  it('files an awaited show under its name and caches show.json with its MD5', () => {
    const show = '{"shows":[{"name":"Main"}]}';
    const r = run([[reply('GET_SHOW', show)], [reply('GET_SHOW', show)]], (v, m) => {
      v.deviceMd5sByDevice = { dev1: { show: '5e' } };
      m.showLoadingFilename.dev1 = '/show.json';
    });
    expect(r.values.deviceShowCache.dev1!['show.json']!.shows[0]!.name).toBe('Main');
    expect(r.saves).toEqual([{ deviceId: 'dev1', key: 'show', md5: '5e', content: show, what: 'show' }]);
  });

  it('keeps a listing sent by the show discovery away from the storage browser', () => {
    const listing = '{"files":[{"name":"b.mp3","type":"file","size":1}]}';
    const pending = run([[reply('LIST_FILES', listing)]], (_, m) => {
      m.showDiscoverySent.add('dev1');
    });
    expect(pending.values.ambientBrowserByDevice).toEqual({});

    const shown = run([
      [
        reply(
          'LIST_FILES',
          '{"files":[{"name":"b.mp3","type":"file","size":1},{"name":"Z","type":"directory"},{"name":"A.mp3","type":"file"}]}',
        ),
      ],
    ]);
    expect(shown.values.ambientBrowserByDevice.dev1!.entries.map((e) => e.name)).toEqual(['Z', 'A.mp3', 'b.mp3']);
    expect(shown.marks.ambientFileCache['dev1:SD:/']).toHaveLength(3);
  });

  it.each([
    ['not JSON', 'oops'],
    ['a JSON list', '[1,2]'],
    ['null', 'null'],
  ])('ignores %s in every reply kind', (_, text) => {
    const commands = [
      'GET_SHOW',
      'GET_CONTROLLER',
      'GET_SYSTEM',
      'GET_BUILD_INFO',
      'GET_TIME',
      'GET_STORAGE',
      'GET_AUDIO_STATE',
    ];
    const r = run([commands.map((c, k) => reply(c, text, `d${k}`))]);
    expect(r.saves).toEqual([]);
    expect(r.values.systemByDevice).toEqual({});
    expect(r.values.controllerByDevice).toEqual({});
    expect(r.values.buildInfoByDevice).toEqual({});
    expect(r.values.rtcByDevice).toEqual({});
  });
});

describe('the records the router keeps', () => {
  it.each([
    [
      { version: '1.0', build: 7, git: 'abc', rollback: true, caps: { motor: 'yes', led: true }, extra: 1 },
      { version: '1.0', git: 'abc', rollback: true, caps: { motor: false } },
    ],
    [
      { hw_variant: '', caps: { motor: true } },
      { hw_variant: '', caps: { motor: true } },
    ],
    [{ rollback: 'no', caps: [] }, {}],
  ])('build information %j is kept as %j', (reply_, kept) => {
    const r = run([[reply('GET_BUILD_INFO', JSON.stringify(reply_))]]);
    expect(r.values.buildInfoByDevice.dev1).toEqual(kept);
  });

  it.each([
    [
      'GET_TIME',
      { unix: 5, iso: 'T', temp_c: 21.5, running: true },
      { unix: 5, iso: 'T', temp_c: 21.5, running: true },
    ],
    ['SET_TIME', { unix: 5, iso: 'T', temp_c: 'warm', running: 1 }, { unix: 5, iso: 'T', temp_c: 0, running: false }],
    ['GET_TIME', { unix: '5', iso: 'T' }, undefined],
    ['GET_TIME', { unix: 5 }, undefined],
  ])('%s %j gives the clock record %j', (command, reply_, rtc) => {
    const r = run([[reply(command, JSON.stringify(reply_))]]);
    expect(r.values.rtcByDevice.dev1).toEqual(rtc);
  });
});
