// Every wrapper of the bridge against the back end's own command table, which
// the build writes with `qorvi-harness --list-commands` and CTest names in
// QORVI_COMMAND_TABLE: each command a wrapper calls exists, and the arguments
// it sends are exactly that command's page arguments. A rename on either side
// fails here.

import { readFileSync } from 'node:fs';

import { describe, expect, it } from 'vitest';

import { commandWrappers } from '../../src/bridge/commands';
import { bluetoothSender, deviceTextWrappers } from '../../src/bridge/device-text';
import { commandCaller } from '../../src/bridge/invoke';
import type { Transport } from '../../src/bridge/transport';

interface ListedCommand {
  name: string;
  runs: 'in_place' | 'task';
  params: Array<{ name: string; kind: string; optional: boolean }>;
}

function commandTable(): Map<string, ListedCommand> {
  const path = process.env.QORVI_COMMAND_TABLE;
  if (!path) throw new Error('QORVI_COMMAND_TABLE names no command table (CTest sets it)');
  const listed = JSON.parse(readFileSync(path, 'utf8')) as ListedCommand[];
  return new Map(listed.map((c) => [c.name, c]));
}

const sent: Array<[string, Record<string, unknown>]> = [];
const transport: Transport = {
  kind: 'desktop',
  invoke: async (cmd, args = {}) => {
    sent.push([cmd, args]);
    return {};
  },
  listen: async () => async () => {},
};
const call = commandCaller(transport);
const bluetooth = bluetoothSender(call);

type Wrapper = (...args: unknown[]) => Promise<unknown>;
const wrappers: Array<[string, Wrapper]> = [
  ...Object.entries(commandWrappers(call)),
  ...Object.entries(deviceTextWrappers(bluetooth)),
  ...Object.entries(bluetooth)
    .filter(([name]) => name !== 'replyOf')
    .map(([name, fn]) => [`bluetooth.${name}`, fn] as const),
].map(([name, fn]) => [name, fn as Wrapper]);

// Arguments for the wrappers that cannot take a text in every place.
const firmware = { url: 'https://example.invalid/fw.bin', variant: 'v', sha256: 'ab', size: 1 };
const sampleArgs: Record<string, unknown[]> = {
  bleOtaBeginUrl: ['AA', firmware],
  lanStatusListen: [[{ deviceId: 'AA', ip: '10.0.0.2', keyB64: 'k' }]],
  writeOutputThresholds: ['AA', [1.4]],
};

describe('the command contract', () => {
  const table = commandTable();

  it('is read from a table of the whole back end', () => {
    expect(table.get('send_ble_command')?.params.map((p) => p.name)).toEqual(['deviceId', 'commandText']);
  });

  it.each(wrappers)('holds for %s', async (name, wrapper) => {
    sent.length = 0;
    const args = sampleArgs[name] ?? Array.from({ length: wrapper.length }, () => 'x');
    // Answers are not this test's concern; a wrapper that cannot read {} still sent its call.
    await wrapper(...args).catch(() => {});
    expect(sent.length, `${name} calls no command`).toBeGreaterThan(0);
    for (const [cmd, given] of sent) {
      const command = table.get(cmd);
      expect(command, `${name} calls ${cmd}, which the back end does not have`).toBeDefined();
      const wanted = command!.params.map((p) => p.name).sort();
      expect(Object.keys(given).sort(), `the arguments ${name} sends to ${cmd}`).toEqual(wanted);
    }
  });
});
