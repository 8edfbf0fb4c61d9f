// The keys of a menu button and its menu: the arrows open the menu and move
// through its items, round from the last to the first; Escape closes it and
// puts the focus back on its button.

import type { KeyboardEvent } from 'react';
import { flushSync } from 'react-dom';

/**
 * Where a key moves the focus in a menu of `count` items whose item `at` has
 * it (-1: its button has it): an item's index, `close`, or null when the key
 * is not one of the menu's.
 */
export function menuKeyTarget(key: string, at: number, count: number): number | 'close' | null {
  if (key === 'Escape') return 'close';
  if (count === 0) return null;
  if (key === 'ArrowDown') return at < 0 ? 0 : (at + 1) % count;
  if (key === 'ArrowUp') return at < 0 ? count - 1 : (at - 1 + count) % count;
  return null;
}

/**
 * The key handler of an element that holds a menu button (marked
 * aria-haspopup="menu") and, while `open`, its menu of role="menuitem"
 * controls.
 */
export function menuKeyDown(e: KeyboardEvent<HTMLElement>, open: boolean, setOpen: (open: boolean) => void): void {
  if (e.key !== 'Escape' && e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  if (e.key === 'Escape' && !open) return;
  const anchor = e.currentTarget;
  const button = anchor.querySelector<HTMLElement>('[aria-haspopup="menu"]');
  if (!open) {
    if (!button || (button as HTMLButtonElement).disabled) return;
    // Drawn now, so that its items can take the focus.
    flushSync(() => setOpen(true));
  }
  const items = [...anchor.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)')];
  const active = e.target instanceof HTMLElement ? items.indexOf(e.target) : -1;
  const target = menuKeyTarget(e.key, active, items.length);
  if (target === null) return;
  e.preventDefault();
  if (target === 'close') {
    setOpen(false);
    button?.focus();
  } else items[target]?.focus();
}
