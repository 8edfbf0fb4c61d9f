// The records of a device's show file (shows.json) as they travel between the
// device, the disk and the page. The rules that read and change them live in
// show/; the shapes sit here so that the stores can hold a device's shows.

export interface Sequence {
  id: string;
  /** Seconds from the show's start, three decimals. */
  start: number;
  /** Seconds, three decimals. */
  duration: number;
  /** Strobe events only: 1..255; absent means the fixture's default speed. */
  speed?: number;
}

export type SoundSource = 'internal' | 'external';

export interface SoundSettings {
  sequences: Sequence[];
  /** Trigger sound only; kept identical to `sequences`. */
  activationSequences?: Sequence[];
  volume?: number;
  file?: string | null;
  enabled?: boolean;
  source?: string;
  /** Ambient sound only. */
  gain?: number | null;
  directory?: string | null;
  mode?: string;
  order?: unknown;
  bass?: number;
  treble?: number;
  [key: string]: unknown;
}

export interface ShowSounds {
  ambient?: SoundSettings;
  trigger?: SoundSettings;
  [key: string]: unknown;
}

export interface OutputProgram {
  outputId: string;
  name: string;
  enabled: boolean;
  programStart: unknown;
  programEnd: unknown;
  activationSequences: Sequence[];
  /** Above 0 makes the output a PWM output. */
  pwmFreqHz?: number;
  [key: string]: unknown;
}

export type DmxChannelKey = 'red' | 'green' | 'blue' | 'white' | 'dimmer' | 'strobe' | 'speed';
export type DmxChannelMap = Partial<Record<DmxChannelKey, number>>;

export interface DmxFixture {
  address: number;
  name: string;
  redSequences: Sequence[];
  greenSequences: Sequence[];
  blueSequences: Sequence[];
  whiteSequences: Sequence[];
  strobeSequences: Sequence[];
  hasWhite?: boolean;
  channelMap?: DmxChannelMap;
  [key: string]: unknown;
}

export interface MotorProgram {
  start: number;
  interval_ms: number;
  /** One speed per 100 ms, -100..100; negative runs in reverse. */
  speeds: number[];
}

export interface MotorReset {
  enabled: boolean;
  direction: 'A' | 'B';
  park: boolean;
}

/** "manual" or "scheduled" in the editor; another word read from a file is kept as it is. */
export type TriggerType = 'manual' | 'scheduled' | (string & {});

export interface Show {
  id: number;
  name: string;
  /** Whole milliseconds as text, or null when no length is set. */
  duration: string | null;
  isEnabled: boolean;
  triggerType: TriggerType;
  /** YYYY-MM-DDTHH:MM in the device time zone. */
  scheduleTime: string | null;
  outputs: OutputProgram[];
  sounds: ShowSounds;
  dmx?: DmxFixture[];
  motor?: MotorProgram[];
  interruptible?: boolean;
  interruptInputs?: number[];
  postDelayEnabled?: boolean;
  postDelay?: number;
  motorReset?: MotorReset;
  [key: string]: unknown;
}

export interface TriggerPolicy {
  enabled?: boolean;
  retrigger_mode?: 'restart' | 'none';
  cooldown_ms?: number;
}

export interface ShowResponse {
  shows: Show[];
  policy?: TriggerPolicy;
  [key: string]: unknown;
}
