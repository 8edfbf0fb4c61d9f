// The Remote Commands tab's rules: the Bluetooth or cloud road of an output
// command, each cloud command's arguments, the acknowledgement poll on a
// clock that moves only when told, the failure texts, the history and the
// result data as it is shown.

import { describe, expect, it } from 'vitest';

import {
  bluetoothOutputCommand,
  createRemoteCommands,
  historyStatus,
  outputNumber,
  recordDataText,
  REMOTE_TEXTS,
  resultBadge,
  type RemoteInputs,
} from '../../src/interface-cloud/remote-commands';
import { fakeClock } from './cloud-fakes';

describe('the output road', () => {
  it.each([
    ['output2', 2],
    [' Output-2 ', 2],
    ['OUTPUT12', 12],
    ['2', null],
    ['output', null],
    ['output-x', null],
    ['relay', null],
  ])('the field %j is output number %j', (field, n) => expect(outputNumber(field)).toBe(n));

  it.each([
    ['off', 1.5, 'OUTPUT_OFF:2', 'output2 off — sent over Bluetooth'],
    ['on', null, 'OUTPUT_ON:2', 'output2 on (latched) — sent over Bluetooth'],
    ['on', 1.5, 'OUTPUT_PULSE:2:1500', 'output2 pulsed 1500 ms — sent over Bluetooth'],
    ['on', 0.0004, 'OUTPUT_PULSE:2:1', 'output2 pulsed 1 ms — sent over Bluetooth'],
    ['on', 0.25, 'OUTPUT_PULSE:2:250', 'output2 pulsed 250 ms — sent over Bluetooth'],
  ] as const)('%s with %j seconds sends %s', (state, seconds, text, success) => {
    expect(bluetoothOutputCommand(2, state, seconds)).toEqual({ text, success });
  });
});

type Call = [string, ...unknown[]];

/** A cloud that answers each status read from `statuses` in turn (the last repeats). */
function rig(options: { statuses?: unknown[]; sendFails?: string; inputs?: Partial<RemoteInputs> } = {}) {
  const clock = fakeClock(0);
  const calls: Call[] = [];
  const statuses = [...(options.statuses ?? [{ command_id: 'c1', status: 'acked', ack_status: 'ok' }])];
  const sent: string[] = [];
  const remote = createRemoteCommands({
    clock,
    bridge: {
      async cloudDeviceCommandSend(deviceId, command, args, accessToken) {
        calls.push(['send', deviceId, command, args, accessToken]);
        if (options.sendFails) throw options.sendFails;
        return { command_id: 'c1', command, status: 'sent' };
      },
      async cloudDeviceCommandStatus(deviceId, commandId, accessToken) {
        calls.push(['status', clock.now(), deviceId, commandId, accessToken]);
        const next = statuses.length > 1 ? statuses.shift() : statuses[0];
        if (typeof next === 'string') throw next;
        return next;
      },
      async cloudDeviceCommandList(deviceId, accessToken) {
        calls.push(['list', deviceId, accessToken]);
        return statuses[0];
      },
    },
    inputs: {
      cloudDeviceId: 'dev-1',
      accessToken: 'acc',
      controlDeviceId: null,
      onSendCommand: async (deviceId, text) => void sent.push(`${deviceId} ${text}`),
      ...options.inputs,
    },
  });
  /** Lets the started call arm its first wait, then moves time on. */
  const advance = async (ms: number) => {
    await clock.advance(0);
    await clock.advance(ms);
  };
  return { clock, advance, calls, sent, remote, state: () => remote.store.getState() };
}

describe('a cloud command', () => {
  it('is followed by a status read every second until acknowledged', async () => {
    const r = rig({
      statuses: [
        { command_id: 'c1', command: 'identify', status: 'sent' },
        { command_id: 'c1', command: 'identify', status: 'sent' },
        { command_id: 'c1', command: 'identify', status: 'acked', ack_status: 'ok' },
      ],
    });
    const running = r.remote.cloudCommand('identify', {});
    await r.advance(0);
    expect(r.state()).toMatchObject({ operation: 'identify', lastRecord: { status: 'sent' } });
    await r.remote.cloudCommand('reboot', {}); // one at a time
    await r.advance(5_000);
    await running;
    expect(r.calls).toEqual([
      ['send', 'dev-1', 'identify', {}, 'acc'],
      ['status', 1_000, 'dev-1', 'c1', 'acc'],
      ['status', 2_000, 'dev-1', 'c1', 'acc'],
      ['status', 3_000, 'dev-1', 'c1', 'acc'],
    ]);
    expect(r.state()).toMatchObject({ operation: null, error: null, lastRecord: { ack_status: 'ok' } });
  });

  it('gives up after 15 s without an acknowledgement', async () => {
    const r = rig({ statuses: [{ command_id: 'c1', status: 'sent' }] });
    const running = r.remote.cloudCommand('identify', {});
    await r.advance(20_000);
    await running;
    expect(r.calls.filter(([k]) => k === 'status').length).toBe(15);
    expect(r.state()).toMatchObject({ operation: null, error: REMOTE_TEXTS.noAck, lastRecord: { status: 'sent' } });
  });

  it.each([
    ['HTTP 409 Conflict: {"error":"not provisioned"}', REMOTE_TEXTS.notProvisioned],
    ['error sending request for url (x)', 'error sending request for url (x)'],
  ])('shows a refused send %j as %j', async (failure, text) => {
    const r = rig({ sendFails: failure });
    await r.remote.cloudCommand('identify', {});
    expect(r.state()).toMatchObject({ operation: null, error: text, lastRecord: null });
  });

  it('keeps the last record when a status read fails, and copes with replies of any shape', async () => {
    const r = rig({ statuses: [[1, 2], 'HTTP 500 Internal Server Error'] });
    const running = r.remote.cloudCommand('identify', {});
    await r.advance(3_000);
    await running;
    expect(r.state()).toMatchObject({ error: 'HTTP 500 Internal Server Error', lastRecord: {} });
  });

  it('does nothing without a registered device or a session', async () => {
    for (const inputs of [{ cloudDeviceId: null }, { accessToken: null }]) {
      const r = rig({ inputs });
      await r.remote.cloudCommand('identify', {});
      await r.remote.loadHistory();
      expect(r.calls).toEqual([]);
    }
  });
});

describe('the arguments of each command', () => {
  it('sends every field trimmed, with its defaults', async () => {
    const r = rig();
    const { remote } = r;
    const run = async (go: () => Promise<void>) => {
      const p = go();
      await r.advance(1_000);
      await p;
    };
    remote.setFields({ outputField: ' 2 ', secondsField: '1.5' });
    await run(() => remote.setOutput('on', 1.5));
    await run(() => remote.setOutput('off', null));
    await run(() => remote.momentary());
    remote.setFields({ audioFile: ' /a.mp3 ', volumeField: '40' });
    await run(() => remote.playAudio());
    remote.setFields({ volumeField: ' ' });
    await run(() => remote.playAudio());
    remote.setFields({ listPath: '  ', storage: 'SPIFFS' });
    await run(() => remote.listFiles());
    remote.setFields({ readFileField: ' show.json ' });
    await run(() => remote.readFile());
    remote.setFields({ readFileField: '/a/b.json' });
    await run(() => remote.readFile());
    expect(r.calls.filter(([k]) => k === 'send').map((c) => [c[2], c[3]])).toEqual([
      ['set_output', { output: '2', state: 'on', seconds: 1.5 }],
      ['set_output', { output: '2', state: 'off' }],
      ['set_output', { output: '2', state: 'on', seconds: 0.25 }],
      ['play_audio', { file: '/a.mp3', volume: 40 }],
      ['play_audio', { file: '/a.mp3' }],
      ['list_files', { path: '/', storage: 'SPIFFS' }],
      ['read_file', { file: '/show.json' }],
      ['read_file', { file: '/a/b.json' }],
    ]);
  });

  it('switches a numbered output of a connected device over Bluetooth, not the cloud', async () => {
    const r = rig({ inputs: { controlDeviceId: 'AA:BB' } });
    r.remote.setFields({ outputField: 'output-2' });
    await r.remote.setOutput('on', 1.5);
    expect(r.sent).toEqual(['AA:BB OUTPUT_PULSE:2:1500']);
    expect(r.state()).toMatchObject({
      operation: null,
      successText: 'output2 pulsed 1500 ms — sent over Bluetooth',
      lastRecord: null,
    });
    await r.remote.momentary();
    expect(r.sent.at(-1)).toBe('AA:BB OUTPUT_PULSE:2:250');
    expect(r.calls).toEqual([]);
  });

  it('shows a failed Bluetooth send as its message', async () => {
    const r = rig({
      inputs: {
        controlDeviceId: 'AA:BB',
        onSendCommand: async () => {
          throw new Error('v1 OUTPUT_ON timed out waiting for device response');
        },
      },
    });
    await r.remote.setOutput('on', null);
    expect(r.state()).toMatchObject({
      operation: null,
      successText: null,
      error: 'v1 OUTPUT_ON timed out waiting for device response',
    });
  });
});

describe('the history', () => {
  it.each([
    [{ commands: [{ command: 'identify', status: 'acked', ack_status: 'ok' }, 'junk'] }, 1],
    [{}, 0],
    [null, 0],
  ])('reads %j as %i records', async (reply, count) => {
    const r = rig({ statuses: [reply] });
    await r.remote.loadHistory();
    expect(r.state()).toMatchObject({ historyLoading: false });
    expect(r.state().history?.length).toBe(count);
  });

  it.each([
    [{ status: 'acked', ack_status: 'ok' }, '✓ ok'],
    [{ status: 'acked', ack_status: 'busy' }, '✗ error'],
    [{ status: 'sent' }, 'sent'],
    [{}, 'sent'],
  ])('shows %j as %s', (record, text) => expect(historyStatus(record)).toBe(text));
});

const b64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');

describe('a result', () => {
  it.each([
    [{ data: b64('{"a":[1,2]}'), data_encoding: 'base64' }, '{\n  "a": [\n    1,\n    2\n  ]\n}'],
    [{ data: b64('plain text'), data_encoding: 'base64' }, 'plain text'],
    [{ data: '%%not base64', data_encoding: 'base64' }, '%%not base64'],
    [{ data: b64('{"a":1}') }, b64('{"a":1}')],
    [{ data: '{"b":true}' }, '{\n  "b": true\n}'],
    [{ data: { files: ['x'] } }, '{\n  "files": [\n    "x"\n  ]\n}'],
    [{ data: 7 }, '7'],
    [{ data: '' }, null],
    [{}, null],
  ])('with %j shows %j', (record, text) => expect(recordDataText(record)).toBe(text));

  it.each([
    [{ status: 'acked', ack_status: 'ok' }, false, 'Acked ✓'],
    [{ status: 'acked', ack_status: 'error', ack_detail: 'no such file' }, false, 'Error: no such file'],
    [{ status: 'acked', ack_status: 'error' }, false, 'Error'],
    [{ status: 'sent' }, true, 'Waiting for ack…'],
    [{ status: 'sent' }, false, 'Sent — no ack yet'],
  ])('badge of %j (running %s) is %s', (record, running, text) => {
    expect(resultBadge(record, running).text).toBe(text);
  });
});
