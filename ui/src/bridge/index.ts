// The interface's one module for reaching the back end.

export * from './commands';
export * from './device-text';
export * from './error-prefixes';
export * from './framework';
export * from './helpers';
export * from './invoke';
export * from './replies';
export type * from './types';
export type { BackendEvent, EventHandler, Transport, Unlisten } from './transport';
