import { describe, expect, it } from 'vitest';

import { bridgeWith, recordingHost } from './fake-host';

type Bridge = ReturnType<typeof bridgeWith>;

const firmware = {
  version: '2.1.0',
  url: 'https://example.invalid/fw.bin',
  variant: 'qorvi-v2-esp32s3-secure',
  sha256: 'ab'.repeat(32),
  size: 1048576,
  release_notes: 'notes',
  released_at: 1700000000,
};

// What each wrapper sends: the command's name and exactly these arguments,
// optional ones as explicit nulls.
const cases: Array<[string, (b: Bridge) => Promise<unknown>, string, Record<string, unknown>]> = [
  ['no arguments', (b) => b.initializeBle(), 'initialize_ble', {}],
  ['one device id', (b) => b.unmanageBleDevice('AA'), 'unmanage_ble_device', { deviceId: 'AA' }],
  ['the peripheral id', (b) => b.readDeviceRssi('AA'), 'read_device_rssi', { peripheralId: 'AA' }],
  [
    'a cache entry',
    (b) => b.saveBleCacheEntry('AA', '/show.json', 'md5', '{}'),
    'save_ble_cache_entry',
    { deviceId: 'AA', key: '/show.json', md5: 'md5', content: '{}' },
  ],
  [
    'an update from a firmware record',
    (b) => b.bleOtaBeginUrl('AA', firmware),
    'ble_ota_begin_url',
    { deviceId: 'AA', url: firmware.url, variant: firmware.variant, sha256: firmware.sha256, size: firmware.size },
  ],
  ['a fresh LAN key', (b) => b.bleProvisionLanKey('AA'), 'ble_provision_lan_key', { deviceId: 'AA', keyB64: null }],
  [
    'a given LAN key',
    (b) => b.bleProvisionLanKey('AA', 'a2V5'),
    'ble_provision_lan_key',
    { deviceId: 'AA', keyB64: 'a2V5' },
  ],
  [
    'a quick text',
    (b) => b.sendDeviceTextQuick('AA', 'OUTPUT_ON:1'),
    'send_ble_command_quick',
    { deviceId: 'AA', commandText: 'OUTPUT_ON:1' },
  ],
  ['an adoption', (b) => b.adoptV3('AA', 'Lab'), 'adopt_v3', { peripheralId: 'AA', peerLabel: 'Lab' }],
  ['a discovery with defaults', (b) => b.lanDiscover(), 'lan_discover', { timeoutMs: null, expectSerial: null }],
  [
    'a discovery for one serial',
    (b) => b.lanDiscover(1500, 'S1'),
    'lan_discover',
    { timeoutMs: 1500, expectSerial: 'S1' },
  ],
  [
    'a LAN command with defaults',
    (b) => b.lanSendCommand('10.0.0.2', null, 'k', undefined, 'get_status'),
    'lan_send_command',
    { ip: '10.0.0.2', tcpPort: null, keyB64: 'k', id: null, command: 'get_status', args: {} },
  ],
  [
    'a LAN command in full',
    (b) => b.lanSendCommand('10.0.0.2', 5886, 'k', 'id-1', 'play', { file: 'a.mp3' }),
    'lan_send_command',
    { ip: '10.0.0.2', tcpPort: 5886, keyB64: 'k', id: 'id-1', command: 'play', args: { file: 'a.mp3' } },
  ],
  [
    'a live output on the default port',
    (b) => b.lanLiveOutput('10.0.0.2', 'k', 'output3', true),
    'lan_live_output',
    { ip: '10.0.0.2', udpPort: null, keyB64: 'k', output: 'output3', state: true },
  ],
  [
    'a staged file write',
    (b) => b.lanWriteFileStaged('10.0.0.2', undefined, 'k', '/show.json', '{}'),
    'lan_write_file_staged',
    { ip: '10.0.0.2', tcpPort: null, keyB64: 'k', file: '/show.json', content: '{}' },
  ],
  [
    'the status peers, nothing else of them',
    (b) => b.lanStatusListen([{ deviceId: 'AA', ip: '10.0.0.2', keyB64: 'k', extra: 1 } as never]),
    'lan_status_listen',
    { peers: [{ deviceId: 'AA', ip: '10.0.0.2', keyB64: 'k' }] },
  ],
  [
    'a sound with the default length',
    (b) => b.elevenlabsGenerateSound('a creaking door'),
    'elevenlabs_generate_sound',
    { prompt: 'a creaking door', durationSeconds: null },
  ],
  [
    'a media upload',
    (b) => b.mediaUploadStart('/tmp/a.mp3', '10.0.0.2'),
    'media_upload_start',
    { path: '/tmp/a.mp3', deviceIp: '10.0.0.2' },
  ],
  [
    'a show file to disk',
    (b) => b.saveShowContainerToDisk('trigger1.qrv', '{}'),
    'save_show_container_to_disk',
    { defaultName: 'trigger1.qrv', contents: '{}' },
  ],
  [
    'a cloud device registration',
    (b) => b.cloudRegisterDevice('Lab', '{}', '{}', 'tok'),
    'cloud_register_device',
    { label: 'Lab', controllerJson: '{}', systemJson: '{}', accessToken: 'tok' },
  ],
  [
    'a list of alerts',
    (b) => b.cloudListAlerts('D1', 'tok', 20),
    'cloud_list_alerts',
    { deviceId: 'D1', accessToken: 'tok', limit: 20 },
  ],
  [
    'a cloud device command',
    (b) => b.cloudDeviceCommandSend('D1', 'reboot', null, 'tok'),
    'cloud_device_command_send',
    { deviceId: 'D1', command: 'reboot', args: null, accessToken: 'tok' },
  ],
  [
    'a sign-in callback',
    (b) => b.waitForCloudAuthCallback(43917, 120000),
    'wait_for_cloud_auth_callback',
    { port: 43917, timeoutMs: 120000 },
  ],
  [
    'an upload from a path',
    (b) => b.cloudUploadFileFromPath('/tmp/a.mp3', 'audio/a.mp3', 'tok'),
    'cloud_upload_file_from_path',
    { filePath: '/tmp/a.mp3', s3Key: 'audio/a.mp3', accessToken: 'tok' },
  ],
  [
    'the latest firmware',
    (b) => b.cloudGetFirmwareLatest('qorvi-lumkin-mp3'),
    'cloud_get_firmware_latest',
    { variant: 'qorvi-lumkin-mp3' },
  ],
];

describe('command wrappers', () => {
  it.each(cases)('send %s', async (_, call, cmd, args) => {
    const host = recordingHost();
    const bridge = bridgeWith(host);
    await call(bridge);
    expect(host.calls).toEqual([[cmd, args]]);
    // Explicit nulls survive the trip as JSON.
    expect(JSON.parse(JSON.stringify(host.calls[0]?.[1]))).toEqual(args);
  });

  it('answer only the LAN key of the cloud record', async () => {
    const bridge = bridgeWith(recordingHost(() => ({ lan_key: 'S0VZ' })));
    await expect(bridge.cloudGetDeviceLanKey('D1', 'tok')).resolves.toBe('S0VZ');
  });

  it('never fail the caller of logToBackend', async () => {
    const host = recordingHost(() => {
      throw 'invalid args';
    });
    const bridge = bridgeWith(host);
    await expect(bridge.logToBackend('[ble] line')).resolves.toBeUndefined();
    expect(host.calls).toEqual([['debug_log', { message: '[ble] line' }]]);
  });

  it('send the lines of logToBackend one after another, in their order', async () => {
    const answers: Array<() => void> = [];
    const host = recordingHost(() => new Promise<null>((done) => answers.push(() => done(null))));
    const bridge = bridgeWith(host);
    const first = bridge.logToBackend('one');
    const second = bridge.logToBackend('two');
    await Promise.resolve();
    await Promise.resolve();
    expect(host.calls.map(([, a]) => a.message)).toEqual(['one']);
    answers.shift()!();
    await first;
    await expect.poll(() => host.calls.length).toBe(2);
    answers.shift()!();
    await second;
    expect(host.calls.map(([, a]) => a.message)).toEqual(['one', 'two']);
  });
});
