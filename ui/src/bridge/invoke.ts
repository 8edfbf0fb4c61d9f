// The one way to call a back-end command, and the text of any failure.

import type { Transport } from './transport';

/** Arguments of one command call: the back end's names, in lower camel case. */
export type CommandArgs = Record<string, unknown>;

/** Calls a back-end command by name and answers its result. */
export type CommandCaller = <T = unknown>(name: string, args?: CommandArgs) => Promise<T>;

export const PLAIN_BROWSER_ERROR =
  'The interface is running in a plain browser, so the Bluetooth back end is unavailable. ' +
  'Start the desktop application, or open the page through qorvi-testhost, instead of serving the bare page.';

export const UNKNOWN_BACKEND_ERROR = 'Unknown BLE backend error.';

/**
 * The guarded call through `transport`. Without a host (a plain browser) it
 * rejects with the plain-browser error before anything is sent; otherwise it
 * resolves with the command's answer or rejects with the back end's text.
 */
export function commandCaller(transport: Transport | null): CommandCaller {
  return async <T>(name: string, args: CommandArgs = {}): Promise<T> => {
    if (!transport) throw new Error(PLAIN_BROWSER_ERROR);
    return (await transport.invoke(name, args)) as T;
  };
}

/**
 * The text of any failure: a text as it is; else its `message`; else its own
 * text form unless that says nothing ("[object Object]", "null",
 * "undefined" or nothing at all); else the unknown-error sentence.
 */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error === null || error === undefined) return UNKNOWN_BACKEND_ERROR;
  if (typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  let text: string;
  try {
    text = String(error);
  } catch {
    return UNKNOWN_BACKEND_ERROR;
  }
  return text === '' || text === '[object Object]' ? UNKNOWN_BACKEND_ERROR : text;
}

/** A device call that did not settle within its limit. */
export class BleTimeoutError extends Error {
  constructor(
    readonly command: string,
    readonly limitMs: number,
  ) {
    super(`BLE command "${command}" timed out after ${limitMs / 1000}s`);
    this.name = 'BleTimeoutError';
  }
}

export const DEFAULT_COMMAND_TIMEOUT_MS = 15_000;

/**
 * Settles as `call` settles, or fails with a BleTimeoutError when the limit
 * passes first. The call itself goes on; its late answer is dropped.
 */
export function withCommandTimeout<T>(
  call: Promise<T>,
  name: string,
  limitMs: number = DEFAULT_COMMAND_TIMEOUT_MS,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new BleTimeoutError(name, limitMs)), limitMs);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}
