// Live control: the output list from the controller description, the MQTT
// packets byte for byte (expected bytes written out by hand), the signed
// broker address (its expected value from fixtures/sigv4-address.py), the
// identity-pool calls, the client over a scripted socket, and the card's
// holds, keys and teardown on a clock that moves only when told.

import { describe, expect, it } from 'vitest';

import { getIdentityCredentials, type IdentityPoolPlace } from '../../src/interface-cloud/identity-pool';
import { LiveControlClient, type LiveSocket } from '../../src/interface-cloud/live-control-client';
import { createLiveControl, type LiveClient } from '../../src/interface-cloud/live-control';
import { outputsFromController, wireIdOf } from '../../src/interface-cloud/live-outputs';
import {
  connackReturnCode,
  connectPacket,
  DISCONNECT,
  PINGREQ,
  publishPacket,
  remainingLength,
} from '../../src/interface-cloud/mqtt';
import { presignIotWebSocketUrl, signingKey, uriComponent } from '../../src/interface-cloud/sigv4';
import type { BrokerCredentials } from '../../src/interface-cloud/sigv4';
import { fakeClock, fetchRecorder, json } from './cloud-fakes';

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString('hex');
const ascii = (text: string) => Buffer.from(text, 'utf8').toString('hex');

describe('the output list', () => {
  it.each([
    [3, 'output3'],
    ['3', 'output3'],
    ['output3', 'output3'],
    ['Output-3', 'output3'],
    ['OUTPUT12', 'output12'],
    ['relay', 'relay'],
    ['output-', 'output-'],
    ['out3', 'out3'],
  ])('an id %j is on the wire as %s', (id, wire) => {
    expect(outputsFromController({ peripherals: { outputs: [{ id }] } })[0]?.wireId).toBe(wire);
    expect(wireIdOf(String(id))).toBe(wire);
  });

  it('lists every entry with an id, in order, with its name and motor mark', () => {
    const controller = {
      peripherals: {
        outputs: [
          { id: 1, name: 'Lamp', type: 'relay' },
          { name: 'no id' },
          { id: null },
          { id: 'm', type: 'motor' },
          'not an entry',
          { id: 'output-4', name: 7 },
        ],
      },
    };
    expect(outputsFromController(controller)).toEqual([
      { id: '1', wireId: 'output1', name: 'Lamp', motor: false },
      { id: 'm', wireId: 'm', name: null, motor: true },
      { id: 'output-4', wireId: 'output4', name: '7', motor: false },
    ]);
  });

  it.each([null, 'text', { peripherals: [] }, { peripherals: { outputs: {} } }])(
    'is empty for a description %j without an outputs list',
    (controller) => expect(outputsFromController(controller)).toEqual([]),
  );
});

describe('the MQTT packets', () => {
  it.each([
    [0, '00'],
    [127, '7f'],
    [128, '8001'],
    [200, 'c801'],
    [16_383, 'ff7f'],
    [16_384, '808001'],
  ])('a remaining length of %i is written %s', (length, bytes) => {
    expect(hex(remainingLength(length))).toBe(bytes);
  });

  it('writes CONNECT with a clean session, keep-alive 60 s and the client id "app-" + identity', () => {
    expect(hex(connectPacket('app-us-east-1:abc'))).toBe('101d00044d5154540402003c0011' + ascii('app-us-east-1:abc'));
  });

  it('writes PUBLISH at quality of service 0 without a packet identifier', () => {
    const topic = 'devices/t1/control';
    const payload = '{"o":"output3","s":1}';
    // 2 + 18 topic bytes + 21 payload bytes = 41.
    expect(hex(publishPacket(topic, payload))).toBe('30290012' + ascii(topic) + ascii(payload));
  });

  it('carries a two-byte remaining length once the packet passes 127 bytes', () => {
    const topic = `devices/${'t'.repeat(167)}/control`; // 183 bytes
    const payload = '{"o":"o","s":1}'; // 15 bytes: 2 + 183 + 15 = 200
    const bytes = publishPacket(topic, payload);
    expect(hex(bytes.subarray(0, 5))).toBe('30c80100b7');
    expect(bytes.length).toBe(203);
  });

  it('has the two-byte PINGREQ and DISCONNECT', () => {
    expect(hex(PINGREQ)).toBe('c000');
    expect(hex(DISCONNECT)).toBe('e000');
  });

  it.each([
    ['20020000', 0],
    ['20020005', 5],
    ['20020102', 2],
    ['d000', null],
    ['3005000174317b7d', null],
    ['2002', null],
    ['', null],
  ])('reads the CONNACK return code of %s as %j', (frame, code) => {
    expect(connackReturnCode(Uint8Array.from(Buffer.from(frame, 'hex')))).toBe(code);
  });
});

describe('the signed broker address', () => {
  it('chains the signing key as the published example does', async () => {
    const key = await signingKey('wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', '20150830', 'us-east-1', 'iam');
    expect(hex(key)).toBe('c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9');
  });

  it.each([
    ['a/b', 'a%2Fb'],
    ["-_.!~*'()", "-_.!~*'()"],
    ['+= &', '%2B%3D%20%26'],
    ['é', '%C3%A9'],
  ])('encodes %s as %s', (text, encoded) => expect(uriComponent(text)).toBe(encoded));

  it('signs the fixed keys and time to the address the independent script computes', async () => {
    const url = await presignIotWebSocketUrl(
      {
        accessKeyId: 'ASIAEXAMPLEKEY123',
        secretKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY',
        sessionToken: 'IQoJb3JpZ2luX2Vj/EXAMPLE+token==',
      },
      Date.UTC(2026, 0, 2, 3, 4, 5, 678),
      { region: 'us-east-1', endpoint: 'iot.qorvi-cloud.invalid' },
    );
    // python3 ui/tests/unit/fixtures/sigv4-address.py
    expect(url).toBe(
      'wss://iot.qorvi-cloud.invalid/mqtt?X-Amz-Algorithm=AWS4-HMAC-SHA256' +
        '&X-Amz-Credential=ASIAEXAMPLEKEY123%2F20260102%2Fus-east-1%2Fiotdevicegateway%2Faws4_request' +
        '&X-Amz-Date=20260102T030405Z&X-Amz-SignedHeaders=host' +
        '&X-Amz-Signature=3fbb5743ac357e9488566e3920578c963a70dfcbebbc75c1a63ff9188a0871ef' +
        '&X-Amz-Security-Token=IQoJb3JpZ2luX2Vj%2FEXAMPLE%2Btoken%3D%3D',
    );
  });
});

const POOL: IdentityPoolPlace = {
  endpoint: 'https://identity.test.invalid/',
  poolId: 'us-east-1:pool',
  issuer: 'user-pool.test.invalid/us-east-1_P',
};

describe('the identity-pool calls', () => {
  it('trades the id token for an identity and its keys, proving it by the user pool issuer', async () => {
    const net = fetchRecorder(
      json(200, { IdentityId: 'us-east-1:abc' }),
      json(200, {
        IdentityId: 'us-east-1:abc',
        Credentials: { AccessKeyId: 'AK', SecretKey: 'SK', SessionToken: 'ST', Expiration: 1_767_225_600.4 },
      }),
    );
    expect(await getIdentityCredentials(net.fetch, 'id-token', POOL)).toEqual({
      identityId: 'us-east-1:abc',
      accessKeyId: 'AK',
      secretKey: 'SK',
      sessionToken: 'ST',
      expiration: 1_767_225_600_400,
    });
    const logins = { 'user-pool.test.invalid/us-east-1_P': 'id-token' };
    expect(net.requests.map((r) => [r.url, r.method, r.headers, JSON.parse(r.body)])).toEqual([
      [
        POOL.endpoint,
        'POST',
        { 'Content-Type': 'application/x-amz-json-1.1', 'X-Amz-Target': 'AWSCognitoIdentityService.GetId' },
        { IdentityPoolId: 'us-east-1:pool', Logins: logins },
      ],
      [
        POOL.endpoint,
        'POST',
        {
          'Content-Type': 'application/x-amz-json-1.1',
          'X-Amz-Target': 'AWSCognitoIdentityService.GetCredentialsForIdentity',
        },
        { IdentityId: 'us-east-1:abc', Logins: logins },
      ],
    ]);
  });

  it.each([
    [
      [{ status: 400, body: '{"__type":"NotAuthorizedException"}' }],
      'Cognito GetId failed: HTTP 400 {"__type":"NotAuthorizedException"}',
    ],
    [
      [json(200, { IdentityId: 'i' }), { status: 500, body: 'down' }],
      'Cognito GetCredentialsForIdentity failed: HTTP 500 down',
    ],
    [[{ status: 200, body: 'not json' }], 'Cognito GetId failed: the reply is not JSON'],
    [[json(200, {})], 'Cognito GetId failed: no IdentityId in the reply'],
    [
      [json(200, { IdentityId: 'i' }), json(200, { Credentials: {} })],
      'Cognito GetCredentialsForIdentity failed: no Credentials in the reply',
    ],
  ])('fails on %j with its text', async (answers, text) => {
    const net = fetchRecorder(...answers);
    await expect(getIdentityCredentials(net.fetch, 'id', POOL)).rejects.toThrow(text);
  });
});

/** A WebSocket the test opens, closes and speaks through. */
class ScriptedSocket implements LiveSocket {
  readyState = 0;
  binaryType = 'blob';
  sent: string[] = [];
  closes = 0;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onclose: ((event: { code: number }) => void) | null = null;
  send(data: Uint8Array) {
    this.sent.push(hex(data));
  }
  close() {
    this.closes += 1;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(frameHex: string) {
    this.onmessage?.({ data: Uint8Array.from(Buffer.from(frameHex, 'hex')).buffer });
  }
  drop(code: number) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
}

const CREDENTIALS: BrokerCredentials = {
  identityId: 'us-east-1:abc',
  accessKeyId: 'AK',
  secretKey: 'SK',
  sessionToken: 'SECRET-SESSION',
  expiration: 0,
};

function clientRig() {
  const clock = fakeClock();
  const sockets: Array<{ url: string; protocol: string; socket: ScriptedSocket }> = [];
  const states: string[] = [];
  const lines: string[] = [];
  const client = new LiveControlClient(
    {
      openSocket: (url, protocol) => {
        const socket = new ScriptedSocket();
        sockets.push({ url, protocol, socket });
        return socket;
      },
      signUrl: async (c) => `wss://broker.invalid/mqtt?X-Amz-Security-Token=${c.sessionToken}`,
      clock,
      log: (line) => void lines.push(line),
    },
    (state, error) => void states.push(error ? `${state}: ${error}` : state),
  );
  const socket = () => sockets[0]!.socket;
  return { clock, sockets, states, lines, client, socket };
}

const CONNECT_HEX = hex(connectPacket('app-us-east-1:abc'));

describe('the live-control client', () => {
  it('connects with CONNECT on open, settles on CONNACK 0 and pings every 30 s', async () => {
    const rig = clientRig();
    const connecting = rig.client.connect(CREDENTIALS);
    await Promise.resolve();
    await Promise.resolve();
    expect(rig.sockets.map((s) => s.protocol)).toEqual(['mqtt']);
    expect(rig.socket().binaryType).toBe('arraybuffer');
    rig.socket().open();
    expect(rig.socket().sent).toEqual([CONNECT_HEX]);
    rig.socket().receive('d000'); // not a CONNACK: ignored
    rig.socket().receive('20020000');
    await connecting;
    expect(rig.states).toEqual(['connecting', 'connected']);
    expect(rig.client.connected()).toBe(true);
    await rig.clock.advance(60_000);
    expect(rig.socket().sent).toEqual([CONNECT_HEX, 'c000', 'c000']);

    expect(rig.client.publish('thing-1', 'output3', true)).toBe(true);
    expect(rig.socket().sent.at(-1)).toBe(hex(publishPacket('devices/thing-1/control', '{"o":"output3","s":1}')));
    rig.client.close();
    expect(rig.socket().sent.at(-1)).toBe('e000');
    expect(rig.socket().closes).toBe(1);
    expect(rig.states.at(-1)).toBe('disconnected');
    expect(rig.clock.pending()).toBe(0);
    expect(rig.lines).toEqual(['[live] → devices/thing-1/control {"o":"output3","s":1}']);
  });

  it.each([
    [
      'a refusing CONNACK',
      (s: ScriptedSocket) => (s.open(), s.receive('20020005')),
      'MQTT connection refused (code 5)',
    ],
    [
      'a socket error',
      (s: ScriptedSocket) => s.onerror?.({}),
      'WebSocket error — check the live-control grant and network',
    ],
    [
      'a close before CONNACK',
      (s: ScriptedSocket) => (s.open(), s.drop(1006)),
      'Connection closed before CONNACK (code 1006) — the IoT policy may not be attached',
    ],
  ])('fails on %s, tears down and reports the error', async (_name, script, text) => {
    const rig = clientRig();
    const connecting = rig.client.connect(CREDENTIALS);
    await Promise.resolve();
    await Promise.resolve();
    script(rig.socket());
    await expect(connecting).rejects.toThrow(text);
    expect(rig.states).toEqual(['connecting', `error: ${text}`]);
    expect(rig.socket().onclose).toBeNull();
    expect(rig.socket().onmessage).toBeNull();
    expect(rig.socket().closes).toBe(1);
    expect(rig.client.connected()).toBe(false);
    expect(rig.clock.pending()).toBe(0);
  });

  it('reports a drop after settling as disconnected, and drops publishes on a closed socket', async () => {
    const rig = clientRig();
    const connecting = rig.client.connect(CREDENTIALS);
    await Promise.resolve();
    await Promise.resolve();
    rig.socket().open();
    rig.socket().receive('20020000');
    await connecting;
    rig.socket().drop(1005);
    expect(rig.states).toEqual(['connecting', 'connected', 'disconnected']);
    expect(rig.client.publish('t', 'output1', true)).toBe(false);
    expect(rig.lines).toEqual([
      '[live] socket closed (code=1005) — if this followed a button press, the IoT policy rejected the publish',
      '[live] publish dropped — socket not open (state=none)',
    ]);
    expect(rig.lines.join('\n')).not.toContain('SECRET-SESSION');
    expect(rig.clock.pending()).toBe(0);
  });
});

/** A client that records each publish with the clock's time. */
function cardRig(options: { connectFails?: string } = {}) {
  const clock = fakeClock(0);
  const published: string[] = [];
  let open = true;
  let closed = 0;
  const grants: string[][] = [];
  const control = createLiveControl({
    getCredentials: async (idToken) => {
      if (options.connectFails) throw new Error(options.connectFails);
      return { ...CREDENTIALS, identityId: `id-of-${idToken}` };
    },
    grant: async (identityId, accessToken) => void grants.push([identityId, accessToken]),
    createClient: (listener): LiveClient => ({
      connect: async () => listener('connected'),
      publish: (thing, wireId, on) => {
        if (!open) return false;
        published.push(`${clock.now()} ${thing} ${wireId} ${on ? 'on' : 'off'}`);
        return true;
      },
      connected: () => open,
      close: () => {
        closed += 1;
        listener('disconnected');
      },
    }),
    clock,
  });
  return {
    clock,
    control,
    published,
    grants,
    closed: () => closed,
    dropSocket: () => void (open = false),
  };
}

const OUTPUTS = outputsFromController({
  peripherals: { outputs: [{ id: 1, name: 'Lamp' }, { id: 'output-2' }, { id: 'relay' }] },
});
const key = (k: string, more: { repeat?: boolean; inField?: boolean } = {}) => ({
  key: k,
  repeat: more.repeat ?? false,
  inField: more.inField ?? false,
});

describe('the live-control card', () => {
  it('connects with the identity the id token gives and the grant for it', async () => {
    const rig = cardRig();
    await rig.control.connect('idt', 'acc');
    expect(rig.grants).toEqual([['id-of-idt', 'acc']]);
    expect(rig.control.store.getState()).toMatchObject({ liveState: 'connected', liveError: null });
    await rig.control.connect(null, 'acc');
    expect(rig.grants.length).toBe(1);
  });

  it('ends a failed credential exchange in the error state with its text', async () => {
    const rig = cardRig({ connectFails: 'Cognito GetId failed: HTTP 400 no' });
    await rig.control.connect('idt', 'acc');
    expect(rig.control.store.getState()).toMatchObject({
      liveState: 'error',
      liveError: 'Cognito GetId failed: HTTP 400 no',
    });
  });

  it('publishes on at once and every 500 ms while held, and off once on release', async () => {
    const rig = cardRig();
    await rig.control.connect('idt', 'acc');
    rig.control.hold('output1', 'th');
    rig.control.hold('output1', 'th'); // held already: nothing more
    expect(rig.control.store.getState().held).toEqual(['output1']);
    await rig.clock.advance(1_200);
    rig.control.release('output1', 'th');
    rig.control.release('output1', 'th');
    expect(rig.published).toEqual([
      '0 th output1 on',
      '500 th output1 on',
      '1000 th output1 on',
      '1200 th output1 off',
    ]);
    expect(rig.control.store.getState().held).toEqual([]);
    expect(rig.clock.pending()).toBe(0);
  });

  it('holds nothing without a connection or a thing name', async () => {
    const rig = cardRig();
    rig.control.hold('output1', 'th');
    await rig.control.connect('idt', 'acc');
    rig.control.hold('output1', null);
    expect(rig.published).toEqual([]);
  });

  it('holds by number keys only when not repeated, not in a field and with an output there', async () => {
    const rig = cardRig();
    expect(rig.control.keyDown(key('1'), OUTPUTS, 'th')).toBe(false); // not connected yet
    await rig.control.connect('idt', 'acc');
    expect(rig.control.keyDown(key('9'), OUTPUTS, 'th')).toBe(false);
    expect(rig.control.keyDown(key('4'), OUTPUTS, 'th')).toBe(false); // three outputs only
    expect(rig.control.keyDown(key('1', { inField: true }), OUTPUTS, 'th')).toBe(false);
    expect(rig.published).toEqual([]);

    expect(rig.control.keyDown(key('2'), OUTPUTS, 'th')).toBe(true);
    await rig.clock.advance(200);
    expect(rig.control.keyDown(key('2', { repeat: true }), OUTPUTS, 'th')).toBe(false);
    expect(rig.control.keyDown(key('2'), OUTPUTS, 'th')).toBe(true); // a second press while held
    await rig.clock.advance(400);
    rig.control.keyUp('2', OUTPUTS, 'th');
    expect(rig.published).toEqual(['0 th output2 on', '500 th output2 on', '600 th output2 off']);
  });

  it('releases everything when the window loses the focus', async () => {
    const rig = cardRig();
    await rig.control.connect('idt', 'acc');
    rig.control.hold('output1', 'th');
    rig.control.hold('relay', 'th');
    rig.control.releaseAll('th');
    expect(rig.published.slice(2).sort()).toEqual(['0 th output1 off', '0 th relay off']);
    expect(rig.clock.pending()).toBe(0);
  });

  it('ends a hold whose repeat finds the socket closed', async () => {
    const rig = cardRig();
    await rig.control.connect('idt', 'acc');
    rig.control.hold('output1', 'th');
    rig.dropSocket();
    await rig.clock.advance(500);
    expect(rig.control.store.getState().held).toEqual([]);
    expect(rig.clock.pending()).toBe(0);
  });

  it('goes away without an off message, its repeats stopped and its client closed', async () => {
    const rig = cardRig();
    await rig.control.connect('idt', 'acc');
    rig.control.hold('output1', 'th');
    rig.control.dispose();
    await rig.clock.advance(2_000);
    expect(rig.published).toEqual(['0 th output1 on']);
    expect(rig.closed()).toBe(1);
    expect(rig.clock.pending()).toBe(0);
  });

  it('releases and closes on Disconnect', async () => {
    const rig = cardRig();
    await rig.control.connect('idt', 'acc');
    rig.control.hold('output1', 'th');
    rig.control.disconnect('th');
    expect(rig.published).toEqual(['0 th output1 on', '0 th output1 off']);
    expect(rig.control.store.getState().liveState).toBe('disconnected');
  });

  it('shows a refusing broker through the real client', async () => {
    const clock = fakeClock(0);
    const sockets: ScriptedSocket[] = [];
    const control = createLiveControl({
      getCredentials: async () => CREDENTIALS,
      grant: async () => null,
      createClient: (listener) =>
        new LiveControlClient(
          {
            openSocket: () => {
              const s = new ScriptedSocket();
              sockets.push(s);
              return s;
            },
            signUrl: async () => 'wss://broker.invalid/mqtt',
            clock,
            log: () => undefined,
          },
          listener,
        ),
      clock,
    });
    const connecting = control.connect('idt', 'acc');
    await expect.poll(() => sockets.length).toBe(1);
    sockets[0]!.open();
    sockets[0]!.receive('20020005');
    await connecting;
    expect(control.store.getState()).toMatchObject({
      liveState: 'error',
      liveError: 'MQTT connection refused (code 5)',
    });
  });
});
