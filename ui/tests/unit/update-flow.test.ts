// The update dialog's flow over a fake updater, a fake version and fake
// timers; the release date and notes as the dialog shows them.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  NOT_SET_UP_MESSAGE,
  QUIET_CHECK_DELAY_MS,
  createUpdateFlow,
  failureMessage,
  formatReleaseDate,
  releaseNotes,
  releasedSentence,
  type UpdateDeps,
  type UpdateLike,
  type UpdateState,
} from '../../src/update/flow';
import type { DownloadEvent } from '../../src/update/updater';

const UPDATE: UpdateLike = { version: '0.1.26', currentVersion: '0.1.25', date: '2024-05-01 12:30:00', body: 'Fixes.' };

type Outcome = { found: UpdateLike } | { none: true } | { fails: unknown };

function fakeDeps(version: string, outcome: Outcome, events: DownloadEvent[] = [], installFails?: string) {
  const timers: Array<{ fn: () => void; ms: number; cleared: boolean }> = [];
  let menu: (() => void) | null = null;
  const deps = {
    check: vi.fn(async () => {
      if ('fails' in outcome) throw outcome.fails;
      return 'found' in outcome ? outcome.found : null;
    }),
    downloadAndInstall: vi.fn(async (_u: UpdateLike, onEvent: (e: DownloadEvent) => void) => {
      for (const e of events) onEvent(e);
      if (installFails) throw installFails;
    }),
    relaunch: vi.fn(async () => {}),
    getAppVersion: vi.fn(async () => version),
    listenMenu: vi.fn(async (handler: () => void) => {
      menu = handler;
      return async () => {
        menu = null;
      };
    }),
    setTimeout: (fn: () => void, ms: number) => timers.push({ fn, ms, cleared: false }) - 1,
    clearTimeout: (handle: unknown) => {
      const t = timers[handle as number];
      if (t) t.cleared = true;
    },
    warn: vi.fn(),
  } satisfies UpdateDeps<UpdateLike>;
  return { deps, timers, menu: () => menu };
}

function recorded(deps: UpdateDeps<UpdateLike>) {
  const states: UpdateState[] = [];
  const flow = createUpdateFlow(deps, (view) => states.push(view.state));
  return { flow, states };
}

describe('runUpdateCheck', () => {
  const cases: Array<{
    name: string;
    visible: boolean;
    version: string;
    outcome: Outcome;
    want: UpdateState[];
    asks: boolean;
  }> = [
    {
      name: 'beta build, quiet',
      visible: false,
      version: '0.2.0-beta.1',
      outcome: { found: UPDATE },
      want: [{ kind: 'idle' }],
      asks: false,
    },
    {
      name: 'beta build, visible',
      visible: true,
      version: '0.2.0-beta.1',
      outcome: { found: UPDATE },
      want: [{ kind: 'checking' }, { kind: 'prerelease', version: '0.2.0-beta.1' }],
      asks: false,
    },
    {
      name: 'update found by a quiet check',
      visible: false,
      version: '0.1.25',
      outcome: { found: UPDATE },
      want: [{ kind: 'available', update: UPDATE }],
      asks: true,
    },
    {
      name: 'update found by a visible check',
      visible: true,
      version: '0.1.25',
      outcome: { found: UPDATE },
      want: [{ kind: 'checking' }, { kind: 'available', update: UPDATE }],
      asks: true,
    },
    {
      name: 'none, quiet',
      visible: false,
      version: '0.1.25',
      outcome: { none: true },
      want: [{ kind: 'idle' }],
      asks: true,
    },
    {
      name: 'none, visible',
      visible: true,
      version: '0.1.25',
      outcome: { none: true },
      want: [{ kind: 'checking' }, { kind: 'uptodate' }],
      asks: true,
    },
    {
      name: 'failure, quiet',
      visible: false,
      version: '0.1.25',
      outcome: { fails: 'error sending request' },
      want: [{ kind: 'idle' }],
      asks: true,
    },
    {
      name: 'failure, visible',
      visible: true,
      version: '0.1.25',
      outcome: { fails: new Error('The update key of this build is not valid.') },
      want: [{ kind: 'checking' }, { kind: 'error', message: 'The update key of this build is not valid.' }],
      asks: true,
    },
    // A build without an update key is no failure: no warning, no "Update Failed".
    {
      name: 'no update key, quiet',
      visible: false,
      version: '0.1.25',
      outcome: { fails: new Error(NOT_SET_UP_MESSAGE) },
      want: [{ kind: 'idle' }],
      asks: true,
    },
    {
      name: 'no update key, visible',
      visible: true,
      version: '0.1.25',
      outcome: { fails: NOT_SET_UP_MESSAGE },
      want: [{ kind: 'checking' }, { kind: 'notsetup', message: NOT_SET_UP_MESSAGE }],
      asks: true,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { deps } = fakeDeps(c.version, c.outcome);
      const { flow, states } = recorded(deps);
      await flow.runUpdateCheck(c.visible);
      // The first state change of a quiet check is only the notes flag.
      const shown = c.visible ? states : states.slice(1);
      expect(shown).toEqual(c.want);
      expect(deps.check).toHaveBeenCalledTimes(c.asks ? 1 : 0);
      const text = 'fails' in c.outcome ? failureMessage(c.outcome.fails) : null;
      if (text !== null && text !== NOT_SET_UP_MESSAGE) {
        expect(deps.warn).toHaveBeenCalledWith('[updater] check failed:', text);
      } else {
        expect(deps.warn).not.toHaveBeenCalled();
      }
    });
  }

  it('makes one check of two at once, and a later one again', async () => {
    const { deps } = fakeDeps('0.1.25', { none: true });
    const { flow } = recorded(deps);
    await Promise.all([flow.runUpdateCheck(false), flow.runUpdateCheck(true)]);
    expect(deps.check).toHaveBeenCalledTimes(1);
    expect(flow.view.state).toEqual({ kind: 'idle' });
    await flow.runUpdateCheck(true);
    expect(deps.check).toHaveBeenCalledTimes(2);
    expect(flow.view.state).toEqual({ kind: 'uptodate' });
  });

  it('hides the notes at each check and a dismiss returns to idle', async () => {
    const { deps } = fakeDeps('0.1.25', { found: UPDATE });
    const { flow } = recorded(deps);
    await flow.runUpdateCheck(true);
    flow.toggleNotes();
    expect(flow.view.notesShown).toBe(true);
    await flow.runUpdateCheck(true);
    expect(flow.view.notesShown).toBe(false);
    flow.dismiss();
    expect(flow.view.state).toEqual({ kind: 'idle' });
  });

  it('starts the quiet check 3,000 ms after mounting and the visible one on the menu event', async () => {
    const { deps, timers, menu } = fakeDeps('0.1.25', { none: true });
    const { flow } = recorded(deps);
    const unmount = flow.mount();
    await Promise.resolve();
    expect(timers).toHaveLength(1);
    expect(timers[0]?.ms).toBe(QUIET_CHECK_DELAY_MS);
    expect(QUIET_CHECK_DELAY_MS).toBe(3000);
    timers[0]?.fn();
    await vi.waitFor(() => expect(deps.check).toHaveBeenCalledTimes(1));
    expect(flow.view.state).toEqual({ kind: 'idle' });
    menu()?.();
    await vi.waitFor(() => expect(flow.view.state).toEqual({ kind: 'uptodate' }));
    unmount();
    expect(timers[0]?.cleared).toBe(true);
    await vi.waitFor(() => expect(menu()).toBeNull());
  });
});

describe('install', () => {
  const started = (contentLength?: number | null): DownloadEvent => ({ event: 'Started', data: { contentLength } });
  const chunk = (chunkLength: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength } });
  const finished: DownloadEvent = { event: 'Finished' };

  const cases: Array<{ name: string; events: DownloadEvent[]; percents: Array<number | null> }> = [
    {
      name: 'a known length',
      events: [started(1000), chunk(333), chunk(333), chunk(334), finished],
      percents: [null, 0, 33, 67, 100],
    },
    { name: 'no length', events: [started(), chunk(333), chunk(667), finished], percents: [null, 100] },
    { name: 'a length of null', events: [started(null), chunk(10), finished], percents: [null, 100] },
    { name: 'more than announced', events: [started(100), chunk(150), finished], percents: [null, 0, 100] },
  ];
  for (const c of cases) {
    it(`reports progress: ${c.name}`, async () => {
      const { deps } = fakeDeps('0.1.25', { found: UPDATE }, c.events);
      const { flow, states } = recorded(deps);
      await flow.runUpdateCheck(false);
      states.length = 0;
      await flow.install();
      const percents = states.flatMap((s) => (s.kind === 'downloading' ? [s.percent] : []));
      expect(percents).toEqual(c.percents);
      expect(states.at(-1)).toEqual({ kind: 'installed' });
      expect(deps.downloadAndInstall).toHaveBeenCalledTimes(1);
    });
  }

  it('turns a failed install into an error and cannot be dismissed meanwhile', async () => {
    let release: () => void = () => {};
    const { deps } = fakeDeps('0.1.25', { found: UPDATE });
    deps.downloadAndInstall.mockImplementation(
      () =>
        new Promise<void>(
          (_, reject) => (release = () => reject("The update's signature does not match — it was not installed.")),
        ),
    );
    const { flow } = recorded(deps);
    await flow.runUpdateCheck(true);
    const installing = flow.install();
    expect(flow.view.state.kind).toBe('downloading');
    flow.dismiss();
    expect(flow.view.state.kind).toBe('downloading');
    release();
    await installing;
    expect(flow.view.state).toEqual({
      kind: 'error',
      message: "The update's signature does not match — it was not installed.",
    });
    flow.dismiss();
    expect(flow.view.state).toEqual({ kind: 'idle' });
  });

  it('stays installed until the restart, which asks the host', async () => {
    const { deps } = fakeDeps('0.1.25', { found: UPDATE }, [started(1), chunk(1), finished]);
    const { flow } = recorded(deps);
    await flow.runUpdateCheck(true);
    await flow.install();
    flow.dismiss();
    expect(flow.view.state).toEqual({ kind: 'installed' });
    await flow.restart();
    expect(deps.relaunch).toHaveBeenCalledTimes(1);
  });
});

describe('release texts', () => {
  it.each([
    ['2024-05-01 12:30:00', 'May 1, 2024'],
    ['2024-05-01T12:30:00', 'May 1, 2024'],
    ['2024-13-45 99:99:99', '2024-13-45 99:99:99'],
    ['sometime in May', 'sometime in May'],
    ['', ''],
  ])('formatReleaseDate(%j) in en-US', (text, want) => {
    expect(formatReleaseDate(text, 'en-US')).toBe(want);
  });

  // The page's time zone is the process's: each case switches it and checks
  // that the switch took, so that a zone that did not apply cannot pass.
  describe.each(['UTC', 'America/New_York', 'Asia/Tokyo'])('in a page in %s', (zone) => {
    let saved: string | undefined;
    beforeEach(() => {
      saved = process.env.TZ;
      process.env.TZ = zone;
      expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(zone);
    });
    afterEach(() => {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    });

    // The instants: 23:30 UTC is already the next day in Tokyo, 02:00 UTC
    // still the day before in New York.
    const late = zone === 'Asia/Tokyo' ? 'May 2, 2024' : 'May 1, 2024';
    const early = zone === 'America/New_York' ? 'April 30, 2024' : 'May 1, 2024';
    it.each([
      ['a date alone', '2024-05-01', 'May 1, 2024'],
      ['a date alone on the first of the year', '2024-01-01', 'January 1, 2024'],
      ['a month alone', '2024-05', 'May 1, 2024'],
      ['a local date and time', '2024-05-01 00:30:00', 'May 1, 2024'],
      ['a local date and time late in the day', '2024-05-01T23:30:00', 'May 1, 2024'],
      ['a UTC date and time late in the day', '2024-05-01T23:30:00Z', late],
      ['a UTC date and time early in the day', '2024-05-01T02:00:00Z', early],
      [
        'a date and time with an offset',
        '2024-05-01 12:00:00+09:00',
        zone === 'America/New_York' ? 'April 30, 2024' : 'May 1, 2024',
      ],
    ])('%s (%j)', (_, text, want) => {
      expect(formatReleaseDate(text, 'en-US')).toBe(want);
      expect(releasedSentence(text, 'en-US')).toBe(` Released ${want}.`);
    });
  });

  it.each([
    ['2024-05-01 12:30:00', ' Released May 1, 2024.'],
    [undefined, ''],
    ['', ''],
  ])('releasedSentence(%j)', (date, want) => {
    expect(releasedSentence(date, 'en-US')).toBe(want);
  });

  it.each([
    [undefined, 'No release notes were provided for this version.'],
    [' \n\t ', 'No release notes were provided for this version.'],
    ['\n- Faster scans\n- Fixes\n', '- Faster scans\n- Fixes'],
  ])('releaseNotes(%j)', (body, want) => {
    expect(releaseNotes(body)).toBe(want);
  });
});
