// The keys of a row of tabs: Left and Right move to the tab before and after,
// round from either end, Home and End to the first and the last. The tab moved
// to is chosen and takes the focus; only the chosen tab is in the Tab order,
// so that Tab goes from the row to what the tab shows.

import type { KeyboardEvent } from 'react';

/**
 * Where a key moves in a row of `count` tabs from tab `at`: a tab's index, or
 * null when the key is not one of the row's.
 */
export function tabKeyTarget(key: string, at: number, count: number): number | null {
  if (at < 0 || at >= count) return null;
  if (key === 'ArrowRight') return (at + 1) % count;
  if (key === 'ArrowLeft') return (at - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

/**
 * The key handler of an element that holds a row of role="tab" controls, in
 * the order they are drawn: the tab that a key moves to is chosen (`choose`
 * gets its place in the row) and focused.
 */
export function tabKeyDown(e: KeyboardEvent<HTMLElement>, choose: (at: number) => void): void {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const tabs = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')];
  const at = e.target instanceof HTMLElement ? tabs.indexOf(e.target) : -1;
  const target = tabKeyTarget(e.key, at, tabs.length);
  if (target === null) return;
  e.preventDefault();
  choose(target);
  tabs[target]?.focus();
}
