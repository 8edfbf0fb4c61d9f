// Route-aware device operations: one intent sent as a LAN command, a cloud
// relay command or a Bluetooth device text, whichever the device's route is,
// or refused with a stated sentence before anything is sent. The operations
// are one table of data; `runOperation` is the one function that carries
// any of them over any route.

import { stripOutputPrefix } from '../bridge/helpers';
import { errorText } from '../bridge/invoke';
import { replyPayload, motorStatusFromReply, type MotorStatus } from '../bridge/replies';
import type { BleServiceStatus, FirmwareLatest, JsonObject, JsonValue, LanAck } from '../bridge/types';
import { awaitCloudAck } from './cloud-wait';
import type { RoutesEnv } from './env';
import { RouteUnsupportedError } from './errors';
import type { LanWrappers } from './lan';
import type { Resolvers } from './resolve';
import type { MotorLink } from '../show/recording';
import { isLanRoute, routeOf, type LanTarget, type RouteId } from '../stores/routes';
import { asText, refusalReason, routeSerial } from './text';

export interface DeviceRouteContext {
  route: RouteId;
  bleDeviceId: string;
  /** Sends one device text over Bluetooth and yields the answered scan snapshot. */
  bleSend(text: string): Promise<BleServiceStatus>;
  lan?: LanTarget;
  cloud?: { deviceId: string; accessToken: string };
}

/** What the Bluetooth road answers: the route and the last answered snapshot. */
export interface BleResult {
  route: RouteId;
  snapshot: BleServiceStatus;
}

export const STAGED_WRITE_ABOVE_BYTES = 900;

const NO_DEVICE = 'No device is open.';
const NO_LAN = 'No LAN endpoint resolved — set a WiFi key and make sure the device is discoverable.';
const NO_CLOUD = 'No cloud target — sign in and register this device for cloud control.';

/** A route an operation cannot take; `op` replaces the command name in the sentence when given. */
interface Refusal {
  refused: true;
  hint: string | null;
  op?: string;
}
const refused = (hint: string | null = null, op?: string): Refusal => ({ refused: true, hint, ...(op ? { op } : {}) });
const isRefusal = (x: unknown): x is Refusal => typeof x === 'object' && x !== null && (x as Refusal).refused === true;

/** How an answer over the LAN or the cloud becomes the operation's result. */
type ResultKind = 'route' | 'text' | 'data' | 'routeData' | 'md5' | 'motor';

interface OperationSpec<I> {
  /** The LAN and cloud command name; also the operation's name in its messages. */
  command: string;
  args(input: I): JsonObject;
  result: ResultKind;
  /** `wait` polls the relay for the device's answer, `send` does not. */
  cloud: 'wait' | 'send' | Refusal;
  /** The device texts in order, or the refusal of Bluetooth. */
  ble: ((input: I) => string[]) | Refusal;
  /** A refusal on the network routes that depends on the input. */
  networkRefusal?(input: I): Refusal | null;
}

const json = (name: string, body: unknown) => `${name}:${JSON.stringify(body)}`;
const given = (value: unknown) => value !== undefined && value !== null;
const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';

function withOptional(base: JsonObject, extra: Record<string, JsonValue | undefined>): JsonObject {
  const out: JsonObject = { ...base };
  for (const [k, v] of Object.entries(extra)) if (v !== undefined) out[k] = v;
  return out;
}

const plain = <I = void>(
  command: string,
  result: ResultKind,
  cloud: OperationSpec<I>['cloud'],
  ble: OperationSpec<I>['ble'],
): OperationSpec<I> => ({
  command,
  args: () => ({}),
  result,
  cloud,
  ble,
});

export interface SetOutputInput {
  output: string;
  on: boolean;
  seconds?: number | null;
  pwmFrequency?: number | null;
}
export interface AudioControlInput {
  action: string;
  value?: number | null;
}
export interface PlayAudioInput {
  path: string;
  storage?: string | null;
  volume?: number | null;
}
export interface MotorControlInput {
  action: 'run' | 'stop';
  speed?: number;
  direction?: string | null;
  maxRunMs?: number | null;
}
export interface OtaInput {
  url: string;
  variant?: string | null;
  sha256?: string | null;
}
export interface WriteFileInput {
  file: string;
  content: string;
  encoding?: string;
}

const clampSpeed = (speed: unknown) =>
  Math.min(100, Math.max(0, Math.round(typeof speed === 'number' && Number.isFinite(speed) ? speed : 0)));

/** The operations, each as data: its command, arguments, cloud handling and Bluetooth texts. */
export const OPERATIONS = {
  setOutput: {
    command: 'set_output',
    args: (i: SetOutputInput) =>
      withOptional({ output: i.output, state: i.on ? 'on' : 'off' }, { seconds: i.seconds ? i.seconds : undefined }),
    result: 'route',
    cloud: 'send',
    networkRefusal: (i: SetOutputInput) => (given(i.pwmFrequency) ? refused(null, 'PWM output control') : null),
    ble: (i: SetOutputInput) => {
      const n = stripOutputPrefix(i.output);
      if (given(i.pwmFrequency)) return [`OUTPUT_PWM:${n}:${i.pwmFrequency}`];
      return [i.on ? `OUTPUT_ON:${n}` : `OUTPUT_OFF:${n}`];
    },
  } satisfies OperationSpec<SetOutputInput>,
  readFile: {
    command: 'read_file',
    args: (i: { file: string }) => ({ file: i.file }),
    result: 'text',
    cloud: 'wait',
    ble: refused("use the device's native read command"),
  } satisfies OperationSpec<{ file: string }>,
  listFiles: {
    command: 'list_files',
    args: (i: { storage: string; path: string }) => ({ storage: i.storage, path: i.path }),
    result: 'text',
    cloud: 'wait',
    ble: refused("use the device's native LIST_FILES command"),
  } satisfies OperationSpec<{ storage: string; path: string }>,
  getStorage: plain('get_storage', 'text', 'wait', refused("use the device's native GET_STORAGE command")),
  downloadFile: {
    command: 'download_file',
    args: (i: { args: JsonObject }) => ({ ...i.args }),
    result: 'route',
    cloud: 'wait',
    ble: refused('media upload needs a WiFi connection to the device'),
  } satisfies OperationSpec<{ args: JsonObject }>,
  downloadStatus: plain('download_status', 'data', 'wait', refused('media upload is WiFi-only')),
  writeFile: {
    command: 'write_file',
    args: (i: WriteFileInput) => ({ file: i.file, content: i.content, encoding: i.encoding ?? 'utf8' }),
    result: 'md5',
    cloud: refused('config write is only available over WiFi'),
    ble: refused('config write is only available over WiFi'),
  } satisfies OperationSpec<WriteFileInput>,
  setLed: {
    command: 'set_led',
    args: (i: { args: JsonObject }) => ({ ...i.args }),
    result: 'route',
    cloud: refused(),
    ble: (i: { args: JsonObject }) => [json('LED_ON', i.args)],
  } satisfies OperationSpec<{ args: JsonObject }>,
  audioControl: {
    command: 'audio_control',
    args: (i: AudioControlInput) =>
      withOptional({ action: i.action }, { value: given(i.value) ? (i.value as number) : undefined }),
    result: 'route',
    cloud: refused(),
    ble: (i: AudioControlInput) => {
      const v = given(i.value) ? i.value : 0;
      if (i.action === 'stop') return ['STOP_AUDIO'];
      if (i.action === 'volume') return [`SET_VOLUME:${v}`];
      if (i.action === 'bass') return [`SET_BASS:${v}`];
      return [`SET_TREBLE:${v}`];
    },
  } satisfies OperationSpec<AudioControlInput>,
  runShow: plain('run_show', 'route', 'send', () => ['RUN_TRIGGER']),
  stopShow: plain('stop_show', 'route', 'send', () => ['STOP_ALL']),
  runTrigger: {
    command: 'run_trigger',
    args: (i: { trigger: number }) => ({ trigger: i.trigger }),
    result: 'route',
    cloud: refused('run a specific trigger over WiFi (cloud runs the default show only)'),
    ble: (i: { trigger: number }) => [`RUN_TRIGGER:${i.trigger}`],
  } satisfies OperationSpec<{ trigger: number }>,
  deleteFile: {
    command: 'delete_file',
    args: (i: { file: string }) => ({ file: i.file }),
    result: 'route',
    cloud: 'wait',
    ble: refused("use the device's native DELETE_FILE command"),
  } satisfies OperationSpec<{ file: string }>,
  deleteMedia: {
    command: 'delete_media',
    args: (i: { file: string }) => ({ file: i.file }),
    result: 'route',
    cloud: 'wait',
    ble: (i: { file: string }) => [json('DELETE_MEDIA', { path: i.file })],
  } satisfies OperationSpec<{ file: string }>,
  otaBeginUrl: {
    command: 'ota_begin_url',
    args: (i: OtaInput) =>
      withOptional(
        { url: i.url },
        { variant: nonEmpty(i.variant) ? i.variant : undefined, sha256: nonEmpty(i.sha256) ? i.sha256 : undefined },
      ),
    result: 'route',
    cloud: 'wait',
    ble: refused("use the device's native OTA command"),
  } satisfies OperationSpec<OtaInput>,
  otaStatus: plain('ota_status', 'data', 'wait', refused('BLE pushes progress frames instead')),
  reboot: plain('reboot', 'route', 'send', () => ['REBOOT']),
  stopAll: plain('stop_all', 'route', 'send', () => ['STOP_ALL']),
  identify: plain('identify', 'route', 'send', refused('no BLE IDENTIFY command')),
  clearFault: plain('clear_fault', 'route', 'send', refused('no BLE CLEAR_FAULT command')),
  playAudio: {
    command: 'play_audio',
    args: (i: PlayAudioInput) =>
      withOptional(
        { file: i.path },
        {
          storage: nonEmpty(i.storage) ? i.storage : undefined,
          volume: given(i.volume) ? (i.volume as number) : undefined,
        },
      ),
    result: 'route',
    cloud: 'send',
    ble: (i: PlayAudioInput) => [
      json('PLAY_AUDIO', nonEmpty(i.storage) ? { path: i.path, storage: i.storage } : { path: i.path }),
    ],
  } satisfies OperationSpec<PlayAudioInput>,
  motorControl: {
    command: 'motor_control',
    args: (i: MotorControlInput) =>
      i.action === 'stop'
        ? { action: 'stop' }
        : withOptional(
            { action: 'run', speed: clampSpeed(i.speed) },
            {
              direction: given(i.direction) ? (i.direction as string) : undefined,
              max_run_ms: given(i.maxRunMs) ? Math.max(0, Math.round(i.maxRunMs as number)) : undefined,
            },
          ),
    result: 'route',
    cloud: 'send',
    ble: (i: MotorControlInput) =>
      i.action === 'stop'
        ? [json('MOTOR_SET_ENABLE', { enable: false })]
        : [
            ...(given(i.direction) ? [json('MOTOR_SET_DIRECTION', { direction: i.direction })] : []),
            json('MOTOR_SET_SPEED', { speed: clampSpeed(i.speed) }),
            json('MOTOR_SET_ENABLE', { enable: true }),
          ],
  } satisfies OperationSpec<MotorControlInput>,
  motorGetStatus: plain('get_motor_status', 'motor', refused('motor status needs Bluetooth or WiFi'), () => [
    'MOTOR_GET_STATUS',
  ]),
  motorAmpLimit: {
    command: 'motor_amp',
    args: (i: { args: JsonObject }) => ({ ...i.args }),
    result: 'route',
    cloud: refused('the current limit is set over Bluetooth or WiFi'),
    ble: (i: { args: JsonObject }) => [json('MOTOR_SET_AMP_LIMIT', i.args)],
  } satisfies OperationSpec<{ args: JsonObject }>,
  motorPotMode: {
    command: 'motor_pot_mode',
    args: (i: { enable: boolean }) => ({ enable: i.enable }),
    result: 'route',
    cloud: refused('dial mode is set over Bluetooth or WiFi'),
    ble: (i: { enable: boolean }) => [json('MOTOR_SET_POT_MODE', { enable: i.enable })],
  } satisfies OperationSpec<{ enable: boolean }>,
  getBuildInfo: plain('get_build_info', 'routeData', 'wait', () => ['GET_BUILD_INFO']),
  requestTelemetry: plain('request_telemetry', 'routeData', 'wait', () => ['GET_SYSTEM']),
  getOutputAmperage: plain('get_output_amperage', 'routeData', refused('current sense needs Bluetooth or WiFi'), () => [
    'GET_OUTPUT_AMPERAGE',
  ]),
  ackFaults: plain('ack_faults', 'route', refused('fault dismiss needs Bluetooth or WiFi'), () => ['ACK_FAULTS']),
  resetFaultCounts: plain('reset_fault_counts', 'route', refused('fault counters need Bluetooth or WiFi'), () => [
    'RESET_FAULT_COUNTS',
  ]),
} as const;

export type OperationName = keyof typeof OPERATIONS;
type InputOf<N extends OperationName> = (typeof OPERATIONS)[N] extends OperationSpec<infer I> ? I : never;

/** The refusal of `spec` on `route` for `input`, or null when the route can carry it. */
function refusalOn<I>(spec: OperationSpec<I>, route: RouteId, input: I): RouteUnsupportedError | null {
  let r: Refusal | null = null;
  if (isLanRoute(route) || route === 'cloud') r = spec.networkRefusal?.(input) ?? null;
  if (!r && route === 'cloud' && isRefusal(spec.cloud)) r = spec.cloud;
  if (!r && route === 'ble' && isRefusal(spec.ble)) r = spec.ble;
  if (!r && route !== 'ble' && route !== 'cloud' && !isLanRoute(route)) r = refused();
  return r ? new RouteUnsupportedError(route, r.op ?? spec.command, r.hint) : null;
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

function md5Of(value: unknown): string {
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const md5 = (value as Record<string, unknown>).md5;
    if (typeof md5 === 'string') return md5;
  }
  return '';
}

function networkResult(kind: ResultKind, route: RouteId, data: unknown): unknown {
  switch (kind) {
    case 'route':
      return { route };
    case 'text':
      return asText(data);
    case 'data':
      return data === undefined ? null : data;
    case 'routeData':
      return { route, data: data === undefined ? null : data };
    case 'md5':
      return md5Of(data);
    case 'motor':
      return motorStatusFromReply(data);
  }
}

export function deviceOperations(env: RoutesEnv, lan: LanWrappers, resolvers: Resolvers) {
  /** The context of one call: the route now, and the LAN target or cloud device that route needs. */
  async function buildContext(deviceId: string | null | undefined): Promise<DeviceRouteContext> {
    if (!deviceId) throw new Error(NO_DEVICE);
    const route = routeOf(env.routes.getState().routeByDevice, deviceId);
    return contextOn(deviceId, route);
  }

  async function contextOn(deviceId: string, route: RouteId): Promise<DeviceRouteContext> {
    const serial = routeSerial(env.data.getState().systemByDevice[deviceId]);
    const ctx: DeviceRouteContext = {
      route,
      bleDeviceId: deviceId,
      bleSend: (text) => env.bridge.sendDeviceText(deviceId, text),
    };
    if (isLanRoute(route)) ctx.lan = await resolvers.resolveLanEndpoint(deviceId, serial, route);
    if (route === 'cloud') {
      const { session, devices } = env.cloud();
      if (!session?.accessToken) throw new Error('Sign in to use the cloud route.');
      const device = devices.find((d) => d.serial_number === serial) ?? (devices.length === 1 ? devices[0] : undefined);
      if (!device) throw new Error('This device is not registered for cloud control.');
      ctx.cloud = { deviceId: device.device_id, accessToken: session.accessToken };
    }
    return ctx;
  }

  async function overLan(ctx: DeviceRouteContext, name: string, args: JsonObject): Promise<LanAck> {
    if (!ctx.lan) throw new Error(NO_LAN);
    const ack = await lan.lanCommand(ctx.lan.ip, ctx.lan.keyB64, name, args, { tcpPort: ctx.lan.tcpPort });
    if (ack?.status !== 'ok')
      throw new Error(`${name} rejected: ${refusalReason(ack?.detail, ack?.status, 'unknown error')}`);
    return ack;
  }

  async function overCloud(ctx: DeviceRouteContext, name: string, args: JsonObject, wait: boolean): Promise<unknown> {
    if (!ctx.cloud) throw new Error(NO_CLOUD);
    const { deviceId, accessToken } = ctx.cloud;
    const sent = await env.bridge.cloudDeviceCommandSend(deviceId, name, args, accessToken);
    if (!wait) return undefined;
    const acked = await awaitCloudAck(env, deviceId, sent, accessToken);
    if (!acked) throw new Error(`${name} timed out — device did not respond (offline?).`);
    if (acked.ack_status !== 'ok') throw new Error(`${name} rejected: ${asText(acked.ack_detail) || 'device error'}`);
    return acked.data;
  }

  /** Carries one operation over the context's route. */
  async function runOperation<N extends OperationName>(
    ctx: DeviceRouteContext,
    name: N,
    input: InputOf<N>,
  ): Promise<unknown> {
    const spec = OPERATIONS[name] as unknown as OperationSpec<InputOf<N>>;
    const refusal = refusalOn(spec, ctx.route, input);
    if (refusal) throw refusal;
    const { route } = ctx;

    if (route === 'ble') {
      const texts = (spec.ble as (i: InputOf<N>) => string[])(input);
      let snapshot = null as unknown as BleServiceStatus;
      for (const text of texts) snapshot = await ctx.bleSend(text);
      if (spec.result === 'motor') {
        return motorStatusFromReply(replyPayload(snapshot, ctx.bleDeviceId, 'MOTOR_GET_STATUS', false));
      }
      return { route, snapshot } satisfies BleResult;
    }

    const args = spec.args(input);
    if (route === 'cloud') {
      const wait = spec.cloud === 'wait';
      const data = await overCloud(ctx, spec.command, args, wait);
      return wait ? networkResult(spec.result, route, data) : { route };
    }

    // A LAN route.
    if (name === 'writeFile') {
      const w = input as WriteFileInput;
      if ((w.encoding ?? 'utf8') === 'utf8' && utf8Length(w.content) > STAGED_WRITE_ABOVE_BYTES) {
        if (!ctx.lan) throw new Error(NO_LAN);
        return md5Of(await lan.lanStagedWrite(ctx.lan.ip, ctx.lan.keyB64, w.file, w.content, ctx.lan.tcpPort));
      }
    }
    if (spec.result === 'motor') {
      if (!ctx.lan) throw new Error(NO_LAN);
      const ack = await lan.lanCommand(ctx.lan.ip, ctx.lan.keyB64, spec.command, args, { tcpPort: ctx.lan.tcpPort });
      if (ack?.status === 'ok') return motorStatusFromReply(ack.data);
      const detail = asText(ack?.detail);
      if (detail === 'no_motor' || detail === 'unknown_command') return null;
      throw new Error(`${spec.command} rejected: ${refusalReason(ack?.detail, ack?.status, 'unknown error')}`);
    }
    const ack = await overLan(ctx, spec.command, args);
    return networkResult(spec.result, route, ack.data);
  }

  /** Runs one operation for a device: the route first, a refusal before anything else, then the context. */
  async function runFor<N extends OperationName>(
    deviceId: string | null | undefined,
    name: N,
    input: InputOf<N>,
  ): Promise<unknown> {
    if (!deviceId) throw new Error(NO_DEVICE);
    const route = routeOf(env.routes.getState().routeByDevice, deviceId);
    const refusal = refusalOn(OPERATIONS[name] as unknown as OperationSpec<InputOf<N>>, route, input);
    if (refusal) throw refusal;
    return runOperation(await contextOn(deviceId, route), name, input);
  }

  async function lanIp(deviceId: string | null | undefined): Promise<string> {
    const ctx = await buildContext(deviceId);
    if (!ctx.lan) throw new Error(`The ${ctx.route} route has no LAN address — media upload needs WiFi.`);
    return ctx.lan.ip;
  }

  async function liveOutput(deviceId: string | null | undefined, output: string | number, on: boolean): Promise<void> {
    if (!deviceId) throw new Error(NO_DEVICE);
    const route = routeOf(env.routes.getState().routeByDevice, deviceId);
    const n = stripOutputPrefix(String(output));
    if (isLanRoute(route)) {
      const ctx = await contextOn(deviceId, route);
      if (!ctx.lan) throw new Error('No LAN endpoint for live output.');
      await lan.lanLiveOutput(ctx.lan.ip, ctx.lan.keyB64, n, on);
      return;
    }
    if (route === 'ble') {
      await env.bridge.sendDeviceTextQuick(deviceId, on ? `OUTPUT_ON:${n}` : `OUTPUT_OFF:${n}`);
      return;
    }
    throw new Error(`Momentary press is not available over ${route}.`);
  }

  /**
   * What the show recorder sends while it records: each switched output as
   * fast as the route carries it (the live-output frame over WiFi, the relay's
   * set_output over the cloud, a quick write over Bluetooth), the trigger
   * sounds, and over Bluetooth the motor that follows the device's dial. The
   * recorder does not wait for a Bluetooth device's word, so a failure there is
   * logged; on the other routes it is raised for the status line.
   */
  function recording(deviceId: string | null | undefined) {
    const routeNow = () => (deviceId ? routeOf(env.routes.getState().routeByDevice, deviceId) : null);
    const logged = (what: string) => (e: unknown) => {
      env.log(`[show-editor] ${what} failed: ${errorText(e)}`);
    };
    return {
      async output(output: string | number, on: boolean): Promise<void> {
        const route = routeNow();
        if (route === 'ble') return liveOutput(deviceId, output, on).catch(logged('live output'));
        if (route === 'cloud') {
          await runFor(deviceId, 'setOutput', { output: `output${stripOutputPrefix(String(output))}`, on });
          return;
        }
        await liveOutput(deviceId, output, on);
      },
      async triggerAudio(path: string, storage: string): Promise<void> {
        const sent = runFor(deviceId, 'playAudio', { path, storage });
        await (routeNow() === 'ble' ? sent.catch(logged('trigger audio')) : sent);
      },
      /** The motor the recorder arms and reads, over Bluetooth only. */
      motor(): MotorLink | null {
        if (!deviceId || routeNow() !== 'ble') return null;
        const id = deviceId;
        const ignore = () => {};
        return {
          async arm() {
            await env.bridge.setMotorEnabled(id, true);
            await env.bridge.setMotorPotMode(id, true);
          },
          readStatus: () => env.bridge.readMotorStatus(id),
          stopSpeed: async () => {
            await env.bridge.setMotorSpeed(id, 0);
          },
          async disarm() {
            await env.bridge.setMotorPotMode(id, false).catch(ignore);
            await env.bridge.setMotorEnabled(id, false).catch(ignore);
          },
        };
      },
    };
  }

  /**
   * The Bluetooth link that every route starts from: a device is found, probed
   * and adopted over Bluetooth before it has a LAN key or a cloud record, and
   * its identity and settings are read there as device texts, whose answer is
   * the scan snapshot.
   */
  const link = {
    read: (deviceId: string, text: string) => env.bridge.sendDeviceText(deviceId, text),
    connect: (deviceId: string) => env.bridge.connectBleDevice(deviceId),
    probeAuth: (deviceId: string) => env.bridge.probeDeviceAuth(deviceId),
    adopt: (deviceId: string, name: string) => env.bridge.adoptV3(deviceId, name),
    /** Has the device download and install a firmware image over its own WiFi; progress comes as events. */
    otaBeginUrl: (deviceId: string, firmware: FirmwareLatest) => env.bridge.bleOtaBeginUrl(deviceId, firmware),
    /** Factory-resets a device over its secure channel; the back end then stops managing it. */
    reset: (deviceId: string) => env.bridge.adoptionResetDevice(deviceId),
  };

  return { buildContext, runOperation, runFor, lanIp, liveOutput, recording, link };
}

export type DeviceOperationsRunner = ReturnType<typeof deviceOperations>;

/** The operations of one device, with the arguments in the order screens pass them. */
export function operationsFor(runner: DeviceOperationsRunner, deviceId: string | null) {
  const run = <N extends OperationName>(name: N, input: InputOf<N>) => runner.runFor(deviceId, name, input);
  return {
    setOutput: (output: string, on: boolean, seconds?: number | null, pwmFrequency?: number | null) =>
      run('setOutput', { output, on, seconds, pwmFrequency }) as Promise<{ route: RouteId } | BleResult>,
    readFile: (file: string) => run('readFile', { file }) as Promise<string>,
    listFiles: (storage: string, path: string) => run('listFiles', { storage, path }) as Promise<string>,
    getStorage: () => run('getStorage', undefined) as Promise<string>,
    lanIp: () => runner.lanIp(deviceId),
    downloadFile: (args: JsonObject) => run('downloadFile', { args }) as Promise<{ route: RouteId }>,
    downloadStatus: () => run('downloadStatus', undefined) as Promise<JsonValue>,
    writeFile: (file: string, content: string, encoding = 'utf8') =>
      run('writeFile', { file, content, encoding }) as Promise<string>,
    setLed: (args: JsonObject) => run('setLed', { args }) as Promise<{ route: RouteId } | BleResult>,
    audioControl: (action: string, value?: number | null) =>
      run('audioControl', { action, value }) as Promise<{ route: RouteId } | BleResult>,
    runShow: () => run('runShow', undefined) as Promise<{ route: RouteId } | BleResult>,
    stopShow: () => run('stopShow', undefined) as Promise<{ route: RouteId } | BleResult>,
    runTrigger: (trigger: number) => run('runTrigger', { trigger }) as Promise<{ route: RouteId } | BleResult>,
    requestTelemetry: () =>
      run('requestTelemetry', undefined) as Promise<{ route: RouteId; data: JsonValue } | BleResult>,
    getBuildInfo: () => run('getBuildInfo', undefined) as Promise<{ route: RouteId; data: JsonValue } | BleResult>,
    getOutputAmperage: () =>
      run('getOutputAmperage', undefined) as Promise<{ route: RouteId; data: JsonValue } | BleResult>,
    reboot: () => run('reboot', undefined) as Promise<{ route: RouteId } | BleResult>,
    deleteFile: (file: string) => run('deleteFile', { file }) as Promise<{ route: RouteId }>,
    deleteMedia: (file: string) => run('deleteMedia', { file }) as Promise<{ route: RouteId } | BleResult>,
    otaBeginUrl: (url: string, variant?: string | null, sha256?: string | null) =>
      run('otaBeginUrl', { url, variant, sha256 }) as Promise<{ route: RouteId }>,
    otaStatus: () => run('otaStatus', undefined) as Promise<JsonValue>,
    stopAll: () => run('stopAll', undefined) as Promise<{ route: RouteId } | BleResult>,
    identify: () => run('identify', undefined) as Promise<{ route: RouteId }>,
    clearFault: () => run('clearFault', undefined) as Promise<{ route: RouteId }>,
    playAudio: (path: string, storage?: string | null, volume?: number | null) =>
      run('playAudio', { path, storage, volume }) as Promise<{ route: RouteId } | BleResult>,
    motorControl: (action: 'run' | 'stop', speed?: number, direction?: string | null, maxRunMs?: number | null) =>
      run('motorControl', { action, speed, direction, maxRunMs }) as Promise<{ route: RouteId } | BleResult>,
    motorGetStatus: () => run('motorGetStatus', undefined) as Promise<MotorStatus | null>,
    motorAmpLimit: (args: JsonObject) => run('motorAmpLimit', { args }) as Promise<{ route: RouteId } | BleResult>,
    motorPotMode: (enable: boolean) => run('motorPotMode', { enable }) as Promise<{ route: RouteId } | BleResult>,
    liveOutput: (output: string | number, on: boolean) => runner.liveOutput(deviceId, output, on),
    recording: runner.recording(deviceId),
  };
}

export type DeviceOperations = ReturnType<typeof operationsFor>;

/** The two fault operations, on a context their caller built. */
export function faultOperations(runner: DeviceOperationsRunner) {
  return {
    ackFaults: (ctx: DeviceRouteContext) =>
      runner.runOperation(ctx, 'ackFaults', undefined) as Promise<{ route: RouteId } | BleResult>,
    resetFaultCounts: (ctx: DeviceRouteContext) =>
      runner.runOperation(ctx, 'resetFaultCounts', undefined) as Promise<{ route: RouteId } | BleResult>,
  };
}
