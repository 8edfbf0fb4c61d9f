// Where the arrows and Escape move the focus at a menu button and its menu.

import { describe, expect, it } from 'vitest';

import { menuKeyTarget } from '../../src/screens/controls/menu-keys';

describe('menuKeyTarget', () => {
  // Each row: the key, the item that has the focus (-1: the button), the items, where the focus goes.
  it.each<[string, number, number, number | 'close' | null]>([
    ['ArrowDown', -1, 2, 0],
    ['ArrowUp', -1, 2, 1],
    ['ArrowDown', 0, 2, 1],
    ['ArrowDown', 1, 2, 0],
    ['ArrowUp', 0, 2, 1],
    ['ArrowUp', 1, 2, 0],
    ['ArrowDown', 0, 1, 0],
    ['Escape', 1, 2, 'close'],
    ['Escape', -1, 0, 'close'],
    ['ArrowDown', -1, 0, null],
    ['Enter', 0, 2, null],
    ['Tab', 0, 2, null],
  ])('%s with item %i of %i focused goes to %j', (key, at, count, want) => {
    expect(menuKeyTarget(key, at, count)).toBe(want);
  });
});
