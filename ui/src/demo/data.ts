// The demo device's files as they are at every start, its fixed answers, and
// where the lamps sit on the picture of its front panel.

import { DEMO_NAME, DEMO_SERIAL } from '../constants/demo';

const system = {
  model: 'qorvi-vask-sense',
  serial: DEMO_SERIAL,
  serial_number: DEMO_SERIAL,
  firmware: '2.4.1',
  hw_variant: 'qorvi-vask',
  company: 'Qorvi Llc',
  timezone: 'UTC',
};

const controller = {
  id: 'controller-qorvi-vask-sense',
  firmware: '2.4.1',
  wifi: 'enabled',
  bluetooth: 'enabled',
  memory: { flash: '16', psram: '8', extflash: '32' },
  modules: { rtc: true, lora: true },
  peripherals: {
    outputs: Array.from({ length: 8 }, (_, i) => ({
      id: String(i + 1),
      type: 'switching',
      sensing: { model: 'VND5E160AJTR-E' },
    })),
    // The device's own spelling, which the controller readers look for first.
    intputs: [{ id: 'input1' }, { id: 'input2' }],
    audio: [
      { id: 'audio1', power: '65' },
      { id: 'headphones', power: '3' },
    ],
    dmx: { channels: 512 },
  },
  name: DEMO_NAME,
};

const show = {
  shows: [
    {
      id: 0,
      name: 'Ambient',
      duration: null,
      isEnabled: true,
      triggerType: 'manual',
      scheduleTime: null,
      outputs: [],
      sounds: {
        ambient: { enabled: true, file: null, mode: 'loop', volume: 45 },
        trigger: { enabled: false, file: null, volume: 70 },
      },
    },
  ],
};

type Timings = ReadonlyArray<readonly [number, number]>;

// Start and duration in seconds, per output 1..8.
const TRIGGER1: readonly Timings[] = [
  [
    [0.5, 1.2],
    [6, 0.6],
    [13, 2],
  ],
  [
    [1.2, 1.2],
    [7, 0.6],
    [13, 2],
  ],
  [
    [1.9, 1.2],
    [6, 0.6],
    [13, 2],
  ],
  [
    [2.6, 1.2],
    [7, 0.6],
    [13, 2],
  ],
  [
    [3.3, 1.2],
    [8, 1.5],
    [13, 2],
  ],
  [
    [4, 1.2],
    [9.8, 0.4],
    [13, 2],
  ],
  [
    [4.7, 1.2],
    [10.6, 0.4],
    [13, 2],
  ],
  [
    [5.4, 1.2],
    [11.4, 1.2],
    [13, 2],
  ],
];
const TRIGGER2: readonly Timings[] = [
  [[0, 0.4]],
  [[0.3, 1.8]],
  [
    [0.6, 0.2],
    [1.1, 0.2],
    [1.6, 0.2],
  ],
  [
    [0.85, 0.2],
    [1.35, 0.2],
    [1.85, 0.2],
  ],
  [[2.2, 2.6]],
  [[2.4, 0.3]],
  [[2.4, 0.3]],
  [[3, 1.8]],
];

let nextSequence = 1;

function triggerFile(k: number, durationText: string, outputs: readonly Timings[]) {
  return {
    enabled: true,
    cooldown_ms: 0,
    triggers: [
      {
        id: k,
        name: `Trigger${k}`,
        isEnabled: true,
        triggerType: 'manual',
        duration: durationText,
        showDuration: durationText,
        scheduleTime: null,
        preDelay: '0',
        postDelay: '0',
        outputs: outputs.map((timings, i) => ({
          outputId: `output-${i + 1}`,
          name: '',
          enabled: true,
          programStart: null,
          programEnd: null,
          activationSequences: timings.map(([start, duration]) => ({
            id: `demo-seq-${nextSequence++}`,
            start,
            duration,
          })),
        })),
        sounds: { trigger: { enabled: false, file: null, volume: 70 } },
      },
    ],
  };
}

/** The demo device's files, in the order the simulator lists them. */
export const DEMO_FILES: ReadonlyArray<readonly [string, string]> = [
  ['system.json', JSON.stringify(system)],
  ['controller.json', JSON.stringify(controller)],
  ['show.json', JSON.stringify(show)],
  ['trigger1.json', JSON.stringify(triggerFile(1, '16000', TRIGGER1))],
  ['trigger2.json', JSON.stringify(triggerFile(2, '6000', TRIGGER2))],
];

export const DEMO_STORAGE = {
  spiffs: { total: 1048576, used: 96320, free: 952256 },
  sdcard: { mounted: false },
} as const;

export const DEMO_BUILD_INFO = {
  version: '2.4.1',
  build: 'demo',
  git: 'demo0000',
  channel: 'stable',
  ota_slot: 'app0',
  image_state: 'valid',
  rollback: false,
  hw_variant: 'qorvi-vask',
  nvs_hw_variant: 'qorvi-vask',
} as const;

export const DEMO_DIAGNOSTICS = {
  wifi_rssi: -52,
  uptime_s: 4812,
  heap_free: 214400,
  psram_free: 7954432,
  temperature_c: 38.5,
} as const;

// ---- Front panel picture ----

export const DEMO_PANEL_PICTURE = '/qorvi-vask-panel.png';
export const DEMO_PANEL_ASPECT = { width: 1591, height: 989 } as const;

/** A lamp's centre in percent of the picture's width and height, its radius in percent of the width. */
export interface PanelLamp {
  x: number;
  y: number;
  r: number;
}

const LAMP_X = [37.03, 46.91, 56.64, 66.75];

/** Output lamps 1..8: outputs 1–4 on the lower row, 5–8 above them. */
export const DEMO_OUTPUT_LAMPS: readonly PanelLamp[] = [
  ...LAMP_X.map((x) => ({ x, y: 65.75, r: 1.41 })),
  ...LAMP_X.map((x) => ({ x, y: 52.59, r: 1.41 })),
];
export const DEMO_PLAY_LAMP: PanelLamp = { x: 30.84, y: 65.72, r: 1.23 };
export const DEMO_STATUS_LAMPS: readonly PanelLamp[] = [
  { x: 26.34, y: 37.87, r: 0.9 },
  { x: 26.35, y: 47.61, r: 0.9 },
];
