// Where Tab goes inside a modal dialog: on through its controls, round from
// the last to the first and back, and into the dialog from outside it.

import { describe, expect, it } from 'vitest';

import { tabTarget } from '../../src/screens/dialogs/Modal';

const controls = ['close', 'name', 'cancel', 'save'];

describe('tabTarget', () => {
  it.each([
    ['Tab on the last control wraps to the first', 'save', false, 'close'],
    ['Shift+Tab on the first wraps to the last', 'close', true, 'save'],
    ['Tab in the middle is left to the browser', 'name', false, null],
    ['Shift+Tab in the middle is left to the browser', 'cancel', true, null],
    ['Tab with the focus outside enters at the first', 'elsewhere', false, 'close'],
    ['Shift+Tab with the focus outside enters at the last', null, true, 'save'],
  ])('%s', (_, focused, backwards, target) => {
    expect(tabTarget(controls, focused, backwards)).toBe(target);
  });

  it('keeps a lone control focused and has nowhere to go without controls', () => {
    expect(tabTarget(['ok'], 'ok', false)).toBe('ok');
    expect(tabTarget(['ok'], 'ok', true)).toBe('ok');
    expect(tabTarget([], null, false)).toBeNull();
  });
});
