// The bridge against the back end's own contract, which the build writes
// with `qorvi-harness --list-contract` and CTest names in QORVI_CONTRACT:
// every wrapper calls commands that exist with exactly their page arguments,
// each of its declared kind (an absent optional sent as null); the record
// types of bridge/types.ts hold the members the back end writes, with their
// kinds; the page's event map names only events the back end emits, with
// their payloads. A rename or a retyping on either side fails here.

import { readFileSync } from 'node:fs';

import { beforeAll, describe, expect, it, vi } from 'vitest';

import { commandWrappers } from '../../src/bridge/commands';
import { bluetoothSender, deviceTextWrappers } from '../../src/bridge/device-text';
import { commandCaller } from '../../src/bridge/invoke';
import type { Transport } from '../../src/bridge/transport';
import {
  KIND_SAMPLES,
  eventMapFaults,
  optionalParameters,
  readContract,
  recordTypeFaults,
  wrapperFaults,
  type Contract,
  type Drive,
  type Sent,
  type Wrapper,
} from './contract-check';

const sent: Sent = [];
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

const drive: Drive = async (wrapper, args) => {
  sent.length = 0;
  // Answers are not this test's concern; a wrapper that cannot read {} still sent its call.
  await wrapper(...args).catch(() => {});
  return [...sent];
};

const wrappers: Array<[string, Wrapper]> = [
  ...Object.entries(commandWrappers(call)),
  ...Object.entries(deviceTextWrappers(bluetooth)),
  ...Object.entries(bluetooth)
    .filter(([name]) => name !== 'replyOf')
    .map(([name, fn]) => [`bluetooth.${name}`, fn] as const),
].map(([name, fn]) => [name, fn as Wrapper]);

// The wrappers that take records rather than one value per argument, given
// values of the kinds their commands declare.
const text = KIND_SAMPLES.text;
const recordArgs: Record<string, unknown[]> = {
  bleOtaBeginUrl: [text, { url: text, variant: text, sha256: text, size: KIND_SAMPLES.u64 }],
  lanStatusListen: [KIND_SAMPLES.status_peers],
  writeOutputThresholds: [text, [1.4]],
};

const bridgeSource = (file: string) => readFileSync(new URL(`../../src/bridge/${file}`, import.meta.url), 'utf8');
const optionalOf = optionalParameters([bridgeSource('commands.ts'), bridgeSource('device-text.ts')]);

// The record types of the page that the back end does not declare: the
// capability record and the protocol reference, a device's own LAN
// acknowledgement and the page's argument record. Any other interface of
// types.ts must be one of its records.
const NOT_YET_DECLARED = [
  'AppCapability',
  'AppCapabilities',
  'ProtocolCommand',
  'BleProtocolInfo',
  'LanAck',
  'StatusPeer',
];

describe('the command contract', () => {
  const contract = readContract();
  // The Bluetooth sender's console line of each text is not this test's concern.
  beforeAll(() => void vi.spyOn(console, 'log').mockImplementation(() => {}));
  const commands = new Map(contract.commands.map((c) => [c.name, c]));

  it('is read from the tables of the whole back end', () => {
    expect(commands.get('send_ble_command')?.params.map((p) => p.name)).toEqual(['deviceId', 'commandText']);
    expect(commands.get('lan_send_command')?.params.find((p) => p.name === 'tcpPort')).toEqual({
      name: 'tcpPort',
      kind: 'u16',
      optional: true,
    });
  });

  it('knows which arguments a wrapper lets its caller leave out', () => {
    expect(optionalOf.get('lanDiscover')).toEqual([true, true]);
    expect(optionalOf.get('cloudListAlerts')).toEqual([false, false, false]);
    expect(optionalOf.get('sendMeshCommand')).toEqual([false, false, false, true]);
  });

  it.each(wrappers)('holds for %s', async (name, wrapper) => {
    const optional = optionalOf.get(name.replace(/^bluetooth\./, '')) ?? [];
    expect(await wrapperFaults(name, wrapper, commands, drive, optional, recordArgs[name])).toEqual([]);
  });

  it('refuses a wrapper that sends the wrong kind, leaves an argument out or renames one', async () => {
    const rssi = {
      name: 'read_device_rssi',
      runs: 'task' as const,
      params: [{ name: 'peripheralId', kind: 'text', optional: false }],
    };
    const table = new Map([
      ['read_device_rssi', rssi],
      ['lan_discover', commands.get('lan_discover')!],
      ['wait_for_cloud_auth_callback', commands.get('wait_for_cloud_auth_callback')!],
    ]);
    const auth = 'wait_for_cloud_auth_callback';
    const cases: Array<{ what: string; wrapper: Wrapper; optional?: boolean[]; fault: RegExp }> = [
      {
        what: 'a number for a text',
        wrapper: (id) => call('read_device_rssi', { peripheralId: Number(id) }),
        fault: /peripheralId is text and sent as NaN/,
      },
      {
        what: 'a number for a text, always',
        wrapper: () => call('read_device_rssi', { peripheralId: 7 }),
        fault: /peripheralId is text and sent as 7/,
      },
      {
        what: 'a text for an integer',
        wrapper: (port, ms) => call(auth, { port: String(port), timeoutMs: ms }),
        fault: /port is u16 and sent as "65535"/,
      },
      {
        what: 'an integer cut to 15 bits',
        wrapper: (port, ms) => call(auth, { port: typeof port === 'number' ? port & 0x7fff : port, timeoutMs: ms }),
        fault: /port is sent as 32767, not as given/,
      },
      {
        what: 'an absent optional left out',
        wrapper: (ms, serial) => call('lan_discover', { timeoutMs: ms, expectSerial: serial }),
        optional: [true, true],
        fault: /timeoutMs is left out/,
      },
      {
        what: 'a required argument its caller may leave out',
        wrapper: (port, ms) => call(auth, { port: port ?? null, timeoutMs: ms }),
        optional: [true, false],
        fault: /lets its caller leave out port, which the back end requires/,
      },
      {
        what: 'an argument renamed',
        wrapper: (id) => call('read_device_rssi', { deviceId: id }),
        fault: /the arguments \[deviceId\], not \[peripheralId\]/,
      },
      {
        what: 'a command unknown',
        wrapper: () => call('read_rssi', {}),
        fault: /calls read_rssi, which the back end does not have/,
      },
    ];
    for (const { what, wrapper, optional, fault } of cases) {
      const faults = await wrapperFaults(what, wrapper, table, drive, optional ?? []);
      expect(faults.join('\n'), what).toMatch(fault);
    }
  });
});

describe('the record types', () => {
  const contract = readContract();
  const sources = [bridgeSource('types.ts'), bridgeSource('events.ts')];

  it('of the bridge hold every member the back end writes, of its kind', () => {
    const { faults, checked, undeclared } = recordTypeFaults(sources, contract);
    expect(faults).toEqual([]);
    const core = ['BleServiceStatus', 'BleDeviceSnapshot', 'DeviceDetail', 'LanStatusEvent'];
    expect(checked).toEqual(expect.arrayContaining(core));
    expect(undeclared.filter((name) => name !== 'BackendEvents').sort()).toEqual([...NOT_YET_DECLARED].sort());
  });

  const record: Contract = {
    commands: [],
    events: [],
    records: [
      {
        name: 'Probe',
        open: false,
        members: [
          { name: 'serial', kind: 'text', nullable: false },
          { name: 'slot', kind: 'u16', nullable: true },
          { name: 'tags', kind: 'list<text>', nullable: false },
        ],
      },
    ],
  };
  const fits = 'serial: string; slot: number | null; tags: string[];';
  it.each([
    ['fits', fits, ''],
    [
      'a member missing on the page',
      'serial: string; tags: string[];',
      'Probe.slot is written by the back end and missing on the page',
    ],
    [
      'a member only on the page',
      `${fits} label: string;`,
      'Probe.label is read by the page and not written by the back end',
    ],
    [
      'null not admitted',
      'serial: string; slot: number; tags: string[];',
      "Probe.slot may be null, which the page's type does not admit",
    ],
    [
      'a kind retyped',
      'serial: number; slot: number | null; tags: string[];',
      'Probe.serial: number is not a text (the back end writes text)',
    ],
    [
      'a list element retyped',
      'serial: string; slot: number | null; tags: number[];',
      'Probe.tags: number is not a text (the back end writes list<text>)',
    ],
    [
      'any member taken',
      `${fits} [key: string]: unknown;`,
      'Probe takes any member on the page, but the back end writes only the ones it names',
    ],
  ])('refuses a page type that does not match: %s', (_, body, fault) => {
    const { faults } = recordTypeFaults([`export interface Probe { ${body} }`], record);
    expect(faults.join('\n')).toBe(fault);
  });
});

describe('the event map', () => {
  const contract = readContract();

  it('names only events the back end emits, with their payloads', () => {
    expect(eventMapFaults([bridgeSource('types.ts'), bridgeSource('events.ts')], contract)).toEqual([]);
  });

  it.each([
    [
      'an event the back end does not declare',
      "'lan_status': LanStatusEvent;",
      'the page listens to lan_status, which the back end does not emit',
    ],
    [
      'a payload where there is none',
      "'menu://check-for-updates': LanStatusEvent;",
      'menu://check-for-updates carries no payload, but the page reads LanStatusEvent',
    ],
    [
      'another payload',
      "'lan-status': BleServiceStatus;",
      'lan-status carries LanStatusEvent, but the page reads BleServiceStatus',
    ],
    [
      'a payload member renamed',
      "'lan-status': LanStatusEvent;",
      'LanStatusEvent.payload is written by the back end and missing on the page',
    ],
  ])('refuses %s', (_, entry, fault) => {
    // The page's own payload type, with `payload` renamed `text`.
    const payload = 'export interface LanStatusEvent { deviceId: string; text: string; }';
    const events = `${payload}\nexport interface BackendEvents { ${entry} }`;
    const faults = eventMapFaults([bridgeSource('types.ts'), events], contract);
    expect(faults.join('\n')).toContain(fault);
  });
});
