import { describe, expect, it } from 'vitest';

import { FALLBACK_TIME_ZONES, scheduleToLocal, scheduleToUtc, timeZoneChoices } from '../../src/show/schedule';

// Vectors computed with Python's zoneinfo (tzdata), independently of the code:
//   to UTC:   datetime.fromisoformat(local).replace(tzinfo=ZoneInfo(zone)).astimezone(timezone.utc)
//             (fold=0: an ambiguous time is its first occurrence, a skipped time uses the offset before the change)
//   to local: datetime(y, m, d, h, mi, tzinfo=timezone.utc).astimezone(ZoneInfo(zone)).strftime('%Y-%m-%dT%H:%M')
const TO_UTC: ReadonlyArray<readonly [string, string, string, number, number, number]> = [
  ['2026-03-01T08:30', 'America/New_York', '13:30:00', 2026, 3, 1],
  // Just after the spring change: a single offset pass lands an hour off here.
  ['2026-03-08T03:30', 'America/New_York', '07:30:00', 2026, 3, 8],
  // Skipped by the spring change.
  ['2026-03-08T02:30', 'America/New_York', '07:30:00', 2026, 3, 8],
  // Ambiguous in the autumn: the first (daylight) occurrence.
  ['2026-11-01T01:30', 'America/New_York', '05:30:00', 2026, 11, 1],
  // Just before the spring change, east of Greenwich: a single pass is an hour off.
  ['2026-03-29T01:30', 'Europe/Berlin', '00:30:00', 2026, 3, 29],
  ['2026-03-29T03:30', 'Europe/Berlin', '01:30:00', 2026, 3, 29],
  ['2026-10-25T01:30', 'Europe/Berlin', '23:30:00', 2026, 10, 24],
  ['2026-10-25T03:30', 'Europe/Berlin', '02:30:00', 2026, 10, 25],
  ['2026-01-01T05:00', 'Asia/Tokyo', '20:00:00', 2025, 12, 31],
  ['2026-06-15T20:00', 'America/Los_Angeles', '03:00:00', 2026, 6, 16],
];

const TO_LOCAL: ReadonlyArray<readonly [string, number, number, number, string, string]> = [
  ['13:30:00', 2026, 3, 1, 'America/New_York', '2026-03-01T08:30'],
  ['07:30:00', 2026, 3, 8, 'America/New_York', '2026-03-08T03:30'],
  ['06:30:00', 2026, 3, 8, 'America/New_York', '2026-03-08T01:30'],
  ['05:30:00', 2026, 11, 1, 'America/New_York', '2026-11-01T01:30'],
  ['06:30:00', 2026, 11, 1, 'America/New_York', '2026-11-01T01:30'],
  ['00:30:00', 2026, 3, 29, 'Europe/Berlin', '2026-03-29T01:30'],
  ['01:30:00', 2026, 3, 29, 'Europe/Berlin', '2026-03-29T03:30'],
  ['23:30:00', 2026, 10, 24, 'Europe/Berlin', '2026-10-25T01:30'],
  ['00:00', 2026, 5, 1, 'UTC', '2026-05-01T00:00'],
];

describe('scheduleToUtc', () => {
  it.each(TO_UTC)('%s in %s → %s on %i-%i-%i', (local, zone, time, year, month, day) => {
    expect(scheduleToUtc(local, zone)).toEqual({
      scheduleTime: time,
      scheduleYear: year,
      scheduleMonth: month,
      scheduleDay: day,
    });
  });

  it.each(TO_UTC.filter(([local]) => local !== '2026-03-08T02:30'))('reads %s in %s back unchanged', (local, zone) => {
    const utc = scheduleToUtc(local, zone)!;
    expect(scheduleToLocal(utc.scheduleTime, utc.scheduleYear, utc.scheduleMonth, utc.scheduleDay, zone)).toBe(local);
  });

  it.each([
    ['empty text', ''],
    ['no time', '2026-03-01'],
    ['no letter T', '2026-03-01 08:30'],
    ['words', 'tomorrowTnoon'],
  ])('gives null for %s', (_, text) => {
    expect(scheduleToUtc(text, 'UTC')).toBeNull();
  });

  it('gives null for a zone the platform does not know', () => {
    expect(scheduleToUtc('2026-03-01T08:30', 'Mars/Olympus')).toBeNull();
  });
});

describe('scheduleToLocal', () => {
  it.each(TO_LOCAL)('%s on %i-%i-%i in %s → %s', (time, year, month, day, zone, local) => {
    expect(scheduleToLocal(time, year, month, day, zone)).toBe(local);
  });

  // Fixed clock: 2026-07-04T12:00:00Z. Python: datetime(2026, 7, 4, h, mi, tzinfo=timezone.utc).astimezone(ZoneInfo(zone))
  const now = () => Date.UTC(2026, 6, 4, 12, 0, 0);
  it.each<[string, unknown, unknown, unknown, string, string]>([
    ['09:15', undefined, undefined, undefined, 'Europe/Berlin', '2026-07-04T11:15'],
    ['23:30:00', 0, 0, 0, 'America/New_York', '2026-07-04T19:30'],
    ['23:30:00', 2026, 0, 5, 'America/New_York', '2026-07-04T19:30'],
  ])('a device time %s without a full date (%s, %s, %s) is taken on today’s UTC date', (time, y, m, d, zone, local) => {
    expect(scheduleToLocal(time, y, m, d, zone, now)).toBe(local);
  });

  it.each([[''], ['  '], ['noon'], [null], [42]])('gives null for the time %j', (time) => {
    expect(scheduleToLocal(time, 2026, 1, 1, 'UTC')).toBeNull();
  });
});

describe('timeZoneChoices', () => {
  it('offers the platform list, else the fixed 23', () => {
    expect(timeZoneChoices(() => ['Europe/Oslo'])).toEqual(['Europe/Oslo']);
    expect(timeZoneChoices(() => [])).toBe(FALLBACK_TIME_ZONES);
    expect(
      timeZoneChoices(() => {
        throw new Error('unsupported');
      }),
    ).toBe(FALLBACK_TIME_ZONES);
    expect(FALLBACK_TIME_ZONES).toHaveLength(23);
  });
});
