import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { controllerInputCount, controllerOutputs, parseControllerFile } from '../../src/devices/controller-file';
import { DEMO_FILES } from '../../src/demo/data';
import { DEMO_DEVICE_ID } from '../../src/constants/demo';
import type { PickedFile } from '../../src/demo/local-library';
import { createDemoSimulator, type AudioPlayer, type DemoSimulator } from '../../src/demo/simulator';
import { type SimulatedOutputState } from '../../src/stores/demo-playback-store';
import { parseTriggerFile } from '../../src/show/model';
import { amperageForOutput, ampsText, parseOutputAmperage } from '../../src/devices/manual-outputs';
import { readFaultReport } from '../../src/faults/report';

/** A player that records what is done to it; `refuse` makes play() fail as a browser may. */
class FakePlayer implements AudioPlayer {
  src = '';
  volume = 1;
  currentTime = 0;
  loop = false;
  preload = '';
  paused = true;
  onended: (() => void) | null = null;
  refuse: 'reject' | 'throw' | null = null;

  constructor(private readonly log: string[]) {}

  private get name() {
    return this.loop ? 'ambient' : 'trigger';
  }

  play() {
    this.log.push(`${this.name} play ${this.src} @${this.volume}`);
    if (this.refuse === 'throw') throw new Error('NotAllowedError');
    if (this.refuse === 'reject') return Promise.reject(new Error('NotAllowedError'));
    this.paused = false;
    return Promise.resolve();
  }

  pause() {
    this.log.push(`${this.name} pause`);
    this.paused = true;
  }
}

interface Harness {
  sim: DemoSimulator;
  published: SimulatedOutputState[];
  resets: string[];
  players: FakePlayer[];
  audio: string[];
  revoked: string[];
  library: Array<{ folder: string | null; trackCount: number }>;
  chosen: Array<{ ambient: string | null; trigger: string | null }>;
  command: (name: string, args?: unknown) => Promise<unknown>;
}

function harness(): Harness {
  const h = {
    published: [],
    resets: [],
    players: [],
    audio: [],
    revoked: [],
    library: [],
    chosen: [],
  } as unknown as Harness;
  let urls = 0;
  h.sim = createDemoSimulator({
    now: () => Date.now(),
    timers: {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
    },
    createPlayer: () => {
      const p = new FakePlayer(h.audio);
      h.players.push(p);
      return p;
    },
    urls: { create: (f) => `blob:${f.name}#${++urls}`, revoke: (u) => h.revoked.push(u) },
    publish: (id, state) => {
      expect(id).toBe(DEMO_DEVICE_ID);
      h.published.push(state);
    },
    reset: (id) => h.resets.push(id),
    onLibraryChange: (s) => h.library.push(s),
    onChosenChange: (n) => h.chosen.push(n),
  });
  h.command = async (name, args) => {
    const answer = h.sim.simulateLanCommand(name, args);
    await vi.advanceTimersByTimeAsync(45);
    return answer;
  };
  return h;
}

const last = (h: Harness) => h.published.at(-1);
const file = (path: string, size = 100): PickedFile => ({
  name: path.split('/').pop()!,
  size,
  webkitRelativePath: path,
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 0, 1));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('demo files', () => {
  it('holds the five files in order, the ids demo-seq-1 to 36 and the controller spelling intputs', () => {
    expect(DEMO_FILES.map(([name]) => name)).toEqual([
      'system.json',
      'controller.json',
      'show.json',
      'trigger1.json',
      'trigger2.json',
    ]);
    const files = Object.fromEntries(DEMO_FILES);
    expect(files['system.json']).toBe(
      '{"model":"qorvi-vask-sense","serial":"DEMO-VASK-0001","serial_number":"DEMO-VASK-0001","firmware":"2.4.1","hw_variant":"qorvi-vask","company":"Qorvi Llc","timezone":"UTC"}',
    );
    const ids = [...(files['trigger1.json']! + files['trigger2.json']!).matchAll(/"id":"(demo-seq-\d+)"/g)].map(
      (m) => m[1],
    );
    expect(ids).toEqual(Array.from({ length: 36 }, (_, i) => `demo-seq-${i + 1}`));
    expect(files['controller.json']).toContain('"intputs":[{"id":"input1"},{"id":"input2"}]');
    const controller = parseControllerFile(files['controller.json']);
    expect([controllerOutputs(controller).length, controllerInputCount(controller)]).toEqual([8, 2]);
    expect(
      files['trigger1.json']!.startsWith('{"enabled":true,"cooldown_ms":0,"triggers":[{"id":1,"name":"Trigger1"'),
    ).toBe(true);
    const t2 = parseTriggerFile(files['trigger2.json']!, 'trigger2.json', 8)!.shows[0]!;
    expect([t2.duration, t2.outputs[2]!.activationSequences.map((s) => [s.id, s.start, s.duration])]).toEqual([
      '6000',
      [
        ['demo-seq-27', 0.6, 0.2],
        ['demo-seq-28', 1.1, 0.2],
        ['demo-seq-29', 1.6, 0.2],
      ],
    ]);
  });
});

describe('simulateLanCommand', () => {
  it('answers every row of the command table, counting its answers', async () => {
    const h = harness();
    const ok = (data?: unknown) =>
      data === undefined ? { status: 'ok', detail: null } : { status: 'ok', detail: null, data };
    const fail = (detail: string) => ({ status: 'error', detail });
    const rows: Array<[string, unknown, object]> = [
      ['read_file', { file: 'missing.json' }, ok('')],
      ['read_file', { file: '/system.json' }, ok(Object.fromEntries(DEMO_FILES)['system.json'])],
      ['get_storage', {}, ok({ spiffs: { total: 1048576, used: 96320, free: 952256 }, sdcard: { mounted: false } })],
      [
        'get_build_info',
        {},
        ok({
          version: '2.4.1',
          build: 'demo',
          git: 'demo0000',
          channel: 'stable',
          ota_slot: 'app0',
          image_state: 'valid',
          rollback: false,
          hw_variant: 'qorvi-vask',
          nvs_hw_variant: 'qorvi-vask',
        }),
      ],
      [
        'get_diagnostics',
        {},
        ok({ wifi_rssi: -52, uptime_s: 4812, heap_free: 214400, psram_free: 7954432, temperature_c: 38.5 }),
      ],
      ['request_telemetry', {}, ok()],
      ['write_file', {}, fail('no file specified')],
      ['write_file', { file: '///', content: 'x' }, fail('no file specified')],
      ['write_file', { file: '/notes.json', content: 'hello' }, ok({ size: 5 })],
      ['read_file', { file: 'notes.json' }, ok('hello')],
      ['write_file', { file: 'empty.json' }, ok({ size: 0 })],
      ['delete_file', { file: '/notes.json' }, ok()],
      ['read_file', { file: 'notes.json' }, ok('')],
      ['delete_media', { file: 'empty.json' }, ok()],
      ['run_trigger', { trigger: -1 }, fail('bad trigger input: -1')],
      ['run_trigger', { trigger: 1.5 }, fail('bad trigger input: 1.5')],
      ['run_trigger', { trigger: 'two' }, fail('bad trigger input: two')],
      ['run_trigger', { trigger: 5 }, fail('failed to load config /trigger6.json')],
      ['run_trigger', { input: 1 }, ok()],
      ['run_trigger', { n: '0' }, ok()],
      ['run_show', {}, ok()],
      ['audio_control', { action: 'volume', value: 3 }, ok()],
      ['audio_control', { action: 'stop' }, ok()],
      ['set_output', { output: 3, state: 'on' }, ok()],
      ['stop_show', {}, ok()],
      ['stop_all', {}, ok()],
      ['reboot', {}, ok()],
      ['get_motor_status', {}, ok(null)],
      [
        'get_output_amperage',
        {},
        ok({
          outputs: [1, 2, 3, 4, 5, 6, 7, 8].map((id) => ({ id, amps: 0 })),
          faults: [],
          fault_seq: 0,
          boot: 1,
        }),
      ],
      ...['identify', 'set_led', 'play_audio', 'clear_fault', 'ack_faults', 'reset_fault_counts'].map(
        (c): [string, unknown, object] => [c, {}, ok()],
      ),
      ...['download_file', 'download_status', 'ota_begin_url', 'ota_status'].map((c): [string, unknown, object] => [
        c,
        {},
        fail('not available on the demo device'),
      ]),
      ...['motor_control', 'motor_amp', 'motor_pot_mode'].map((c): [string, unknown, object] => [
        c,
        {},
        fail('this controller has no motor driver'),
      ]),
      ['something_new', {}, ok()],
      ['read_file', 'not an object', ok('')],
      ['write_file', { file: 'obj.json', content: { a: 1 } }, ok({ size: 7 })],
    ];
    for (const [i, [name, args, expected]] of rows.entries()) {
      await expect(h.command(name, args), `${name} ${JSON.stringify(args)}`).resolves.toStrictEqual({
        id: `demo-${i + 1}`,
        ...expected,
      });
    }
  });

  it('answers the amperage request with a reading of each output and a fault report', async () => {
    const { data } = (await harness().command('get_output_amperage')) as { data: unknown };
    const map = parseOutputAmperage(data);
    expect([1, 2, 3, 4, 5, 6, 7, 8].map((n) => ampsText(amperageForOutput(map, `output-${n}`)))).toEqual(
      Array.from({ length: 8 }, () => '0.00 A'),
    );
    expect(readFaultReport(data)).toMatchObject({ kind: 'report', report: { boot: '1', faultSeq: 0, faults: [] } });
  });

  it('lists every stored file in map order with its text length', async () => {
    const h = harness();
    await h.command('write_file', { file: 'zz.json', content: 'abc' });
    const answer = (await h.command('list_files')) as { data: { storage: string; path: string; files: unknown[] } };
    expect(answer.data.storage).toBe('SPIFFS');
    expect(answer.data.path).toBe('/');
    expect(answer.data.files).toEqual([
      ...DEMO_FILES.map(([name, text]) => ({ name, size: text.length, type: 'file' })),
      { name: 'zz.json', size: 3, type: 'file' },
    ]);
  });

  it('lists only what lies under the asked folder', async () => {
    const h = harness();
    await h.command('write_file', { file: '/trigger/Porch.json', content: '{"shows":[]}' });
    await h.command('write_file', { file: '/triggers.json', content: '{}' });
    const list = async (path: string) =>
      (
        (await h.command('list_files', { storage: 'SPIFFS', path })) as {
          data: { path: string; files: { name: string }[] };
        }
      ).data;
    for (const path of ['/trigger', '/trigger/', 'trigger']) {
      const listing = await list(path);
      expect(listing.path, path).toBe('/trigger');
      expect(
        listing.files.map((f) => f.name),
        path,
      ).toEqual(['trigger/Porch.json']);
    }
    expect((await list('/media')).files).toEqual([]);
    expect((await list('/')).files.map((f) => f.name)).toEqual([
      ...DEMO_FILES.map(([name]) => name),
      'trigger/Porch.json',
      'triggers.json',
    ]);
  });

  it('answers after 45 ms, several at once', async () => {
    const h = harness();
    let answered = 0;
    const a = h.sim.simulateLanCommand('identify').then(() => answered++);
    const b = h.sim.simulateLanCommand('identify').then(() => answered++);
    await vi.advanceTimersByTimeAsync(44);
    expect(answered).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await Promise.all([a, b]);
    expect(answered).toBe(2);
  });

  it('refuses run_show when show.json has no ambient program', async () => {
    const h = harness();
    await h.command('write_file', {
      file: 'show.json',
      content: JSON.stringify({ shows: [{ sounds: { ambient: { enabled: false } } }] }),
    });
    await expect(h.command('run_show')).resolves.toMatchObject({
      status: 'error',
      detail: 'show.json declares no ambient program',
    });
    await h.command('write_file', { file: 'show.json', content: 'garbage' });
    await expect(h.command('run_show')).resolves.toMatchObject({ status: 'error' });
  });

  it('stores a staged write under the name without leading slashes', async () => {
    const h = harness();
    const write = h.sim.simulateStagedWrite('//big.json', 'x'.repeat(1000));
    await vi.advanceTimersByTimeAsync(45);
    await expect(write).resolves.toEqual({ size: 1000 });
    await expect(h.command('read_file', { file: 'big.json' })).resolves.toMatchObject({ data: 'x'.repeat(1000) });
  });
});

describe('programs', () => {
  it('trigger1: outputs 1 and 2 at 1.5 s, all eight at 13.5 s, stops at 16 s', async () => {
    const h = harness();
    await h.command('run_trigger', { trigger: 0 });
    expect(last(h)).toEqual({
      active: [],
      position: 0,
      duration: 16,
      program: 'trigger1.json',
      ambient: false,
      source: 'simulated',
    });
    await vi.advanceTimersByTimeAsync(1500);
    expect(last(h)).toMatchObject({ active: ['output-1', 'output-2'], position: 1.5 });
    await vi.advanceTimersByTimeAsync(12000);
    expect(last(h)).toMatchObject({ active: [1, 2, 3, 4, 5, 6, 7, 8].map((k) => `output-${k}`), position: 13.5 });
    await vi.advanceTimersByTimeAsync(2450);
    expect(h.resets).toEqual([]);
    const count = h.published.length;
    await vi.advanceTimersByTimeAsync(50);
    expect(h.resets).toEqual([DEMO_DEVICE_ID]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.published.length).toBe(count);
  });

  it('trigger2 at 2.5 s: outputs 5, 6 and 7', async () => {
    const h = harness();
    await h.command('run_trigger', { trigger: 1 });
    await vi.advanceTimersByTimeAsync(2500);
    expect(last(h)).toMatchObject({
      active: ['output-5', 'output-6', 'output-7'],
      duration: 6,
      program: 'trigger2.json',
    });
  });

  it('leaves disabled outputs and unplaceable events out', async () => {
    const h = harness();
    const content = JSON.stringify({
      triggers: [
        {
          duration: '4000',
          outputs: [
            { outputId: 'output-1', enabled: false, activationSequences: [{ id: 'a', start: 0, duration: 3 }] },
            {
              outputId: 'output-2',
              activationSequences: [
                { id: 'b', start: '0', duration: 3 },
                { id: 'c', start: 0, duration: 0 },
                { id: 'd', start: 0.5, duration: 1 },
              ],
            },
          ],
        },
      ],
    });
    await h.command('write_file', { file: 'trigger3.json', content });
    await h.command('run_trigger', { trigger: 2 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(last(h)).toMatchObject({ active: ['output-2'], duration: 4 });
  });

  it('one program at a time: a new one stops the old', async () => {
    const h = harness();
    await h.command('run_trigger', { trigger: 0 });
    await vi.advanceTimersByTimeAsync(1000);
    await h.command('run_trigger', { trigger: 1 });
    expect(h.resets).toEqual([DEMO_DEVICE_ID]);
    const switched = h.published.length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.published.slice(switched).every((s) => s.program === 'trigger2.json')).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.resets).toEqual([DEMO_DEVICE_ID, DEMO_DEVICE_ID]);
  });

  it('manual outputs publish unless a program runs; stop clears them', async () => {
    const h = harness();
    await h.command('set_output', { output: 3, state: 'on' });
    expect(last(h)).toEqual({
      active: ['output-3'],
      position: null,
      duration: null,
      program: null,
      ambient: false,
      source: 'simulated',
    });
    h.sim.simulateLiveOutput('OUTPUT5', true);
    h.sim.simulateLiveOutput('output-x', true);
    h.sim.simulateLiveOutput({ n: 1 }, true);
    expect(h.published).toHaveLength(2);
    expect(last(h)?.active).toEqual(['output-3', 'output-5']);
    await h.command('set_output', { output: 'output-3', on: true, state: 'off' });
    await h.command('set_output', { output: 'output-5' });
    expect(last(h)?.active).toEqual(['output-3']);
    await h.command('run_trigger', {});
    const during = h.published.length;
    h.sim.simulateLiveOutput('output-7', true);
    expect(h.published.length).toBe(during);
    await h.command('stop_show');
    expect(last(h)).toEqual({
      active: [],
      position: null,
      duration: null,
      program: null,
      ambient: false,
      source: 'simulated',
    });
  });

  it('the ambient flag goes into the records', async () => {
    const h = harness();
    await h.command('run_show');
    expect(last(h)).toMatchObject({ ambient: true, program: null });
    await h.command('run_trigger', { trigger: 0 });
    expect(last(h)).toMatchObject({ ambient: true, program: 'trigger1.json' });
    await h.command('audio_control', { action: 'stop' });
    await vi.advanceTimersByTimeAsync(50);
    expect(last(h)).toMatchObject({ ambient: false, program: 'trigger1.json' });
  });
});

describe('audio', () => {
  it('ambient loops from the chosen file at the show volume; a trigger pauses it and its end resumes it', async () => {
    const h = harness();
    h.sim.chooseSlotFile('ambient', { name: 'rain.mp3', size: 1 });
    h.sim.chooseSlotFile('trigger', { name: 'boom.mp3', size: 1 });
    expect(h.chosen.at(-1)).toEqual({ ambient: 'rain.mp3', trigger: 'boom.mp3' });
    await h.command('run_show');
    const ambient = h.players[0]!;
    expect([ambient.loop, ambient.preload]).toEqual([true, 'auto']);
    await h.command('run_trigger', { trigger: 0 });
    const trigger = h.players[1]!;
    expect(h.audio).toEqual([
      'ambient play blob:rain.mp3#1 @0.45',
      'ambient pause',
      'trigger play blob:boom.mp3#2 @0.7',
    ]);
    trigger.onended?.();
    expect(h.audio.at(-1)).toBe('ambient play blob:rain.mp3#1 @0.45');
    trigger.onended?.();
    expect(h.audio.filter((e) => e.startsWith('ambient play'))).toHaveLength(2);
  });

  it('a trigger with audio clips starts and stops with each clip and resumes ambient at the last end', async () => {
    const h = harness();
    h.sim.loadLocalLibrary([file('card/boom.mp3'), file('card/rain.mp3')]);
    await h.command('write_file', {
      file: 'show.json',
      content: JSON.stringify({ shows: [{ sounds: { ambient: { file: 'rain.mp3', volume: 'loud' } } }] }),
    });
    await h.command('run_show');
    const trigger = {
      file: '/boom.mp3',
      volume: 150,
      activationSequences: [
        { id: 'a', start: 1, duration: 1 },
        { id: 'b', start: 3, duration: 0.5 },
      ],
    };
    await h.command('write_file', {
      file: 'trigger4.json',
      content: JSON.stringify({ triggers: [{ duration: '5000', sounds: { trigger } }] }),
    });
    await h.command('run_trigger', { trigger: 3 });
    expect(h.audio).toEqual(['ambient play blob:rain.mp3#1 @0.5']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.audio.slice(1)).toEqual(['ambient pause', 'trigger play blob:boom.mp3#2 @1']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.audio.slice(3)).toEqual(['trigger pause']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.audio.slice(4)).toEqual(['trigger play blob:boom.mp3#2 @1']);
    expect(h.players[1]!.currentTime).toBe(0);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.audio.slice(5)).toEqual(['trigger pause', 'ambient play blob:rain.mp3#1 @0.5']);
  });

  it('stopping cancels the pending trigger timers and stops both players', async () => {
    const h = harness();
    h.sim.chooseSlotFile('trigger', { name: 'boom.mp3', size: 1 });
    const trigger = { activationSequences: [{ id: 'a', start: 2, duration: 1 }] };
    await h.command('write_file', {
      file: 'trigger4.json',
      content: JSON.stringify({ triggers: [{ sounds: { trigger } }] }),
    });
    await h.command('run_trigger', { trigger: 3 });
    await h.command('stop_all');
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.audio).toEqual([]);
  });

  it('nothing plays without a chosen file or a file name', async () => {
    const h = harness();
    await h.command('run_show');
    await h.command('run_trigger', { trigger: 0 });
    expect(h.players).toEqual([]);
  });

  it('ignores playback refusals', async () => {
    const h = harness();
    h.sim.chooseSlotFile('ambient', { name: 'rain.mp3', size: 1 });
    await h.command('run_show');
    h.players[0]!.refuse = 'throw';
    await h.command('run_show');
    h.players[0]!.refuse = 'reject';
    await expect(h.command('run_show')).resolves.toMatchObject({ status: 'ok' });
  });

  it('releases a slot’s address when its file is replaced or cleared', () => {
    const h = harness();
    h.sim.chooseSlotFile('ambient', { name: 'a.mp3', size: 1 });
    h.sim.chooseSlotFile('ambient', { name: 'b.mp3', size: 1 });
    h.sim.chooseSlotFile('ambient', null);
    expect(h.revoked).toEqual(['blob:a.mp3#1', 'blob:b.mp3#2']);
    expect(h.chosen.at(-1)).toEqual({ ambient: null, trigger: null });
  });
});

describe('local folder library', () => {
  it('loads MP3 files only, skipping hidden parts', () => {
    const h = harness();
    h.sim.loadLocalLibrary([file('music/b.mp3'), file('music/.hidden/a.mp3'), file('music/notes.txt')]);
    expect(h.library.at(-1)).toEqual({ folder: 'music', trackCount: 1 });
    expect(h.sim.hasLocalLibrary()).toBe(true);
  });

  it('adds every ancestor folder and lists folders first', () => {
    const h = harness();
    h.sim.loadLocalLibrary([file('root/x.MP3', 5), file('root/a/b/c.mp3', 7), file('root/a/d.mp3', 9)]);
    expect(h.sim.listLocalFolder('/')).toEqual([
      { name: 'a', size: null, type: 'directory' },
      { name: 'x.MP3', size: 5, type: 'file' },
    ]);
    expect(h.sim.listLocalFolder('/a//')).toEqual([
      { name: 'b', size: null, type: 'directory' },
      { name: 'd.mp3', size: 9, type: 'file' },
    ]);
    expect(h.sim.listLocalFolder('/a/b')).toEqual([{ name: 'c.mp3', size: 7, type: 'file' }]);
  });

  it('makes each address once, and releases them on reload and clear', () => {
    const h = harness();
    h.sim.loadLocalLibrary([file('root/a.mp3'), file('root/b.mp3')]);
    const url = h.sim.localFileUrl('a.mp3');
    expect(url).toBe('blob:a.mp3#1');
    expect(h.sim.localFileUrl('/a.mp3')).toBe(url);
    expect(h.sim.localFileUrl('/missing.mp3')).toBeNull();
    h.sim.localFileUrl('/b.mp3');
    h.sim.loadLocalLibrary([file('other/c.mp3')]);
    expect(h.revoked).toEqual(['blob:a.mp3#1', 'blob:b.mp3#2']);
    expect(h.sim.localFileUrl('/a.mp3')).toBeNull();
    h.sim.localFileUrl('/c.mp3');
    h.sim.clearLocalLibrary();
    expect(h.revoked).toEqual(['blob:a.mp3#1', 'blob:b.mp3#2', 'blob:c.mp3#3']);
    expect(h.library.at(-1)).toEqual({ folder: null, trackCount: 0 });
    expect(h.sim.hasLocalLibrary()).toBe(false);
    expect(h.sim.listLocalFolder('/')).toEqual([]);
  });

  it('names the library after a single picked file, or Library; no files is no folder', () => {
    const h = harness();
    h.sim.loadLocalLibrary([{ name: 'one.mp3', size: 3 }]);
    expect(h.library.at(-1)).toEqual({ folder: 'one.mp3', trackCount: 1 });
    h.sim.loadLocalLibrary([{ name: '', size: 0, webkitRelativePath: '' }]);
    expect(h.library.at(-1)).toEqual({ folder: 'Library', trackCount: 0 });
    h.sim.loadLocalLibrary([]);
    expect(h.library.at(-1)).toEqual({ folder: null, trackCount: 0 });
  });
});
