// Schedules: a show's local date-time in the device time zone, and the UTC
// fields a controller stores for it. Conversions go through the platform's
// time-zone data; nothing here throws.

/** The zones offered where the platform cannot list its own. */
export const FALLBACK_TIME_ZONES: readonly string[] = [
  'UTC',
  'America/New_York',
  'America/Chicago',
  'America/Denver',
  'America/Los_Angeles',
  'America/Phoenix',
  'America/Anchorage',
  'America/Honolulu',
  'America/Toronto',
  'America/Vancouver',
  'America/Sao_Paulo',
  'Europe/London',
  'Europe/Paris',
  'Europe/Berlin',
  'Europe/Moscow',
  'Asia/Dubai',
  'Asia/Kolkata',
  'Asia/Tokyo',
  'Asia/Shanghai',
  'Asia/Singapore',
  'Australia/Sydney',
  'Australia/Melbourne',
  'Pacific/Auckland',
];

function platformTimeZones(): string[] {
  const intl = Intl as typeof Intl & { supportedValuesOf?: (key: string) => string[] };
  return typeof intl.supportedValuesOf === 'function' ? intl.supportedValuesOf('timeZone') : [];
}

/** The time zones a user may choose: the platform's IANA list, else the fixed list. */
export function timeZoneChoices(list: () => readonly string[] = platformTimeZones): readonly string[] {
  try {
    const zones = list();
    if (zones.length > 0) return zones;
  } catch {
    // A platform that cannot list its zones gets the fixed list.
  }
  return FALLBACK_TIME_ZONES;
}

interface WallClock {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatterFor(timeZone: string): Intl.DateTimeFormat {
  let f = formatters.get(timeZone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone,
      hourCycle: 'h23',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
    });
    formatters.set(timeZone, f);
  }
  return f;
}

/** The wall clock of an instant in a zone; an hour rendered as 24 reads as 0. */
function wallClock(ms: number, timeZone: string): WallClock {
  const parts: Record<string, number> = {};
  for (const p of formatterFor(timeZone).formatToParts(new Date(ms))) {
    if (p.type !== 'literal') parts[p.type] = Number(p.value);
  }
  return {
    year: parts.year ?? 0,
    month: parts.month ?? 0,
    day: parts.day ?? 0,
    hour: (parts.hour ?? 0) % 24,
    minute: parts.minute ?? 0,
    second: parts.second ?? 0,
  };
}

function wallAsUtc(w: WallClock): number {
  return Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second);
}

const pad2 = (n: number) => String(n).padStart(2, '0');
const pad4 = (n: number) => String(n).padStart(4, '0');

export interface UtcSchedule {
  scheduleTime: string;
  scheduleYear: number;
  scheduleMonth: number;
  scheduleDay: number;
}

const LOCAL_DATE_TIME = /^\s*(\d{1,4})-(\d{1,2})-(\d{1,2})T(\d{1,2}):(\d{1,2})/;

/**
 * The UTC fields of a local date-time (YYYY-MM-DDTHH:MM) in a zone, or null.
 *
 * The offset is first taken at the typed fields read as a UTC instant. Near a
 * clock change that offset can be the wrong side of the change, so when the
 * result does not read back as the typed time the offset at the result is
 * tried once more; a typed time the clock change skips keeps the first result.
 */
export function scheduleToUtc(local: string | null | undefined, timeZone: string): UtcSchedule | null {
  if (!local) return null;
  const m = LOCAL_DATE_TIME.exec(local);
  if (!m) return null;
  const [year, month, day, hour, minute] = m.slice(1, 6).map(Number) as [number, number, number, number, number];
  try {
    const g = Date.UTC(year, month - 1, day, hour, minute);
    if (!Number.isFinite(g)) return null;
    const shows = (instant: number) => {
      const w = wallClock(instant, timeZone);
      return w.year === year && w.month === month && w.day === day && w.hour === hour && w.minute === minute;
    };
    let result = g + (g - wallAsUtc(wallClock(g, timeZone)));
    if (!shows(result)) {
      const second = g + (result - wallAsUtc(wallClock(result, timeZone)));
      if (shows(second)) result = second;
    }
    const r = new Date(result);
    return {
      scheduleTime: `${pad2(r.getUTCHours())}:${pad2(r.getUTCMinutes())}:00`,
      scheduleYear: r.getUTCFullYear(),
      scheduleMonth: r.getUTCMonth() + 1,
      scheduleDay: r.getUTCDate(),
    };
  } catch {
    return null;
  }
}

function positiveNumber(value: unknown): number | null {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) && n !== 0 ? n : null;
}

/**
 * The local date-time (YYYY-MM-DDTHH:MM) in a zone of a device's UTC schedule,
 * or null. A schedule without year, month and day is taken on today's UTC date.
 */
export function scheduleToLocal(
  time: unknown,
  year: unknown,
  month: unknown,
  day: unknown,
  timeZone: string,
  now: () => number = Date.now,
): string | null {
  if (typeof time !== 'string' || time.trim() === '') return null;
  const [hText, mText] = time.trim().split(':');
  if (hText === undefined || mText === undefined || !/^\d+$/.test(hText.trim()) || !/^\d+$/.test(mText.trim())) {
    return null;
  }
  const hour = Number(hText);
  const minute = Number(mText);
  const y = positiveNumber(year);
  const mo = positiveNumber(month);
  const d = positiveNumber(day);
  let instant: number;
  if (y !== null && mo !== null && d !== null) {
    instant = Date.UTC(y, mo - 1, d, hour, minute);
  } else {
    const today = new Date(now());
    instant = Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate(), hour, minute);
  }
  if (!Number.isFinite(instant)) return null;
  try {
    const w = wallClock(instant, timeZone);
    return `${pad4(w.year)}-${pad2(w.month)}-${pad2(w.day)}T${pad2(w.hour)}:${pad2(w.minute)}`;
  } catch {
    return null;
  }
}
