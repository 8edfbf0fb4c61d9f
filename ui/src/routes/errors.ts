// The named failures of the routes.

import { routeKind, type RouteId } from '../stores/routes';

export type LanEndpointErrorKind = 'no-key' | 'not-found' | 'not-signed-in' | 'not-registered';

/** A failed endpoint or key resolution; callers show the message or map the kind. */
export class LanEndpointError extends Error {
  constructor(
    readonly kind: LanEndpointErrorKind,
    message: string,
  ) {
    super(message);
    this.name = 'LanEndpointError';
  }
}

/** The cloud's key lookup did not settle within its limit. */
export class CloudKeyTimeout extends Error {
  constructor() {
    super('Cloud did not answer in time');
    this.name = 'CloudKeyTimeout';
  }
}

/** An operation that the device's route cannot carry, refused before anything is sent. */
export class RouteUnsupportedError extends Error {
  constructor(
    readonly route: RouteId,
    readonly op: string,
    hint: string | null = null,
  ) {
    const over = `${op} is not supported over ${routeKind(route).longLabel}`;
    super(hint ? `${over} — ${hint}.` : `${over}.`);
    this.name = 'RouteUnsupportedError';
  }
}
