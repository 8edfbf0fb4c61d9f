// A button that keeps the focus while the action it started runs. A disabled
// button hands the focus to the page, so a press of Enter on a slow action
// (a scan, a send) would leave the keyboard nowhere; this one is only marked
// unavailable while busy, and ignores presses until it is done.

import type { ComponentPropsWithRef } from 'react';

export function BusyButton({
  busy,
  onClick,
  type = 'button',
  ...rest
}: ComponentPropsWithRef<'button'> & { busy: boolean }) {
  return <button {...rest} type={type} aria-disabled={busy || undefined} onClick={busy ? undefined : onClick} />;
}
