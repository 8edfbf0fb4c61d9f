// The update dialog's states and the operations that move between them: the
// quiet check after start, the visible check from the menu, the install with
// its progress and the restart. Everything it reaches (the updater, the
// application's version, timers, the console) is handed in, so that the
// flow runs the same under a test's fakes.

import type { DownloadEvent } from './updater';

/** The delay after mounting before the quiet check. */
export const QUIET_CHECK_DELAY_MS = 3000;

/**
 * What the updater answers a check with in a build made without an update
 * key: a setting of the build, which the dialog shows as information and
 * not as a failure.
 */
export const NOT_SET_UP_MESSAGE = 'Updates are not set up in this build (no update key).';

/** What the flow needs of an offered update. */
export interface UpdateLike {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

export type UpdateState<U extends UpdateLike = UpdateLike> =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'prerelease'; version: string }
  | { kind: 'available'; update: U }
  | { kind: 'uptodate' }
  | { kind: 'downloading'; update: U; percent: number | null }
  | { kind: 'installed' }
  | { kind: 'notsetup'; message: string }
  | { kind: 'error'; message: string };

export interface UpdateView<U extends UpdateLike = UpdateLike> {
  state: UpdateState<U>;
  notesShown: boolean;
}

export interface UpdateDeps<U extends UpdateLike> {
  check(): Promise<U | null>;
  downloadAndInstall(update: U, onEvent: (event: DownloadEvent) => void): Promise<void>;
  relaunch(): Promise<void>;
  getAppVersion(): Promise<string>;
  /** Subscribes to the menu's visible check; answers the unsubscribe. */
  listenMenu(handler: () => void): Promise<() => Promise<void>>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  warn(...args: unknown[]): void;
}

/** A failure's text: an error's message, else its text form. */
export function failureMessage(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * The percentage each download message reports, from a running total:
 * undefined when the message reports nothing new, null for "not known".
 */
export function progressCounter() {
  let expected = 0;
  let received = 0;
  return (event: DownloadEvent): number | null => {
    switch (event.event) {
      case 'Started':
        expected = event.data.contentLength ?? 0;
        return expected > 0 ? 0 : null;
      case 'Progress':
        received += event.data.chunkLength;
        return expected > 0 ? Math.min(100, Math.round((received * 100) / expected)) : null;
      case 'Finished':
        return 100;
    }
  };
}

/** The dismissable kinds: not while downloading nor once installed. */
export function canDismiss(state: UpdateState): boolean {
  return state.kind !== 'downloading' && state.kind !== 'installed';
}

export function createUpdateFlow<U extends UpdateLike>(deps: UpdateDeps<U>, onChange: (view: UpdateView<U>) => void) {
  let view: UpdateView<U> = { state: { kind: 'idle' }, notesShown: false };
  let checking = false;

  const set = (next: Partial<UpdateView<U>>) => {
    view = { ...view, ...next };
    onChange(view);
  };

  async function runUpdateCheck(visible: boolean): Promise<void> {
    // A second request while one runs is dropped, not queued.
    if (checking) return;
    checking = true;
    try {
      set(visible ? { state: { kind: 'checking' }, notesShown: false } : { notesShown: false });
      const version = await deps.getAppVersion();
      if (version.includes('-')) {
        // Beta builds never ask the feed.
        set({ state: visible ? { kind: 'prerelease', version } : { kind: 'idle' } });
        return;
      }
      const update = await deps.check();
      if (update) {
        set({ state: { kind: 'available', update } });
      } else {
        set({ state: visible ? { kind: 'uptodate' } : { kind: 'idle' } });
      }
    } catch (failure) {
      const message = failureMessage(failure);
      if (message === NOT_SET_UP_MESSAGE) {
        set({ state: visible ? { kind: 'notsetup', message } : { kind: 'idle' } });
        return;
      }
      deps.warn('[updater] check failed:', message);
      set({ state: visible ? { kind: 'error', message } : { kind: 'idle' } });
    } finally {
      checking = false;
    }
  }

  async function install(): Promise<void> {
    if (view.state.kind !== 'available') return;
    const update = view.state.update;
    set({ state: { kind: 'downloading', update, percent: null } });
    const report = progressCounter();
    try {
      await deps.downloadAndInstall(update, (event) => {
        const percent = report(event);
        const state = view.state;
        if (state.kind === 'downloading' && state.percent !== percent) set({ state: { ...state, percent } });
      });
      set({ state: { kind: 'installed' } });
    } catch (failure) {
      set({ state: { kind: 'error', message: failureMessage(failure) } });
    }
  }

  return {
    get view() {
      return view;
    },
    runUpdateCheck,
    install,
    restart: () => deps.relaunch(),
    dismiss() {
      if (canDismiss(view.state)) set({ state: { kind: 'idle' } });
    },
    toggleNotes() {
      set({ notesShown: !view.notesShown });
    },
    /** Starts the quiet check's timer and listens to the menu; answers the cleanup. */
    mount(): () => void {
      const timer = deps.setTimeout(() => void runUpdateCheck(false), QUIET_CHECK_DELAY_MS);
      let unlisten: (() => Promise<void>) | null = null;
      let gone = false;
      deps
        .listenMenu(() => void runUpdateCheck(true))
        .then((stop) => {
          if (gone) void stop().catch(() => {});
          else unlisten = stop;
        })
        .catch((failure) => deps.warn('[updater] menu listener failed:', failureMessage(failure)));
      return () => {
        gone = true;
        deps.clearTimeout(timer);
        if (unlisten) void unlisten().catch(() => {});
      };
    },
  };
}

export type UpdateFlow<U extends UpdateLike> = ReturnType<typeof createUpdateFlow<U>>;

// An ISO date without a time of day ("2024-05-01", "2024-05", "2024"), which
// Date reads as midnight UTC rather than as the page's local time.
const ISO_DATE_ONLY = /^\d{4}(-\d{2}(-\d{2})?)?$/;

/**
 * The release date for people: the first space before two digits and a colon
 * becomes "T" so that "2024-05-01 12:30:00" reads as a date and time; a valid
 * date is shown as day, full month name and year in `locale`, anything else
 * as it came. A date without a time names its calendar day in every time
 * zone; one with a time is the day it falls on in the page's zone.
 */
export function formatReleaseDate(text: string, locale?: string): string {
  const date = new Date(text.replace(/ (?=\d\d:)/, 'T'));
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleDateString(locale, {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
    // Read at midnight UTC, the day is that of UTC whatever the page's zone.
    ...(ISO_DATE_ONLY.test(text) ? { timeZone: 'UTC' } : {}),
  });
}

/** The sentence after "You're running …": none without a date. */
export function releasedSentence(date: string | undefined, locale?: string): string {
  return date ? ` Released ${formatReleaseDate(date, locale)}.` : '';
}

/** The notes panel's text. */
export function releaseNotes(body: string | undefined): string {
  const notes = body?.trim() ?? '';
  return notes === '' ? 'No release notes were provided for this version.' : notes;
}
