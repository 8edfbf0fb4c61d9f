// Where Tab goes inside a modal dialog: on through its controls, round from
// the last to the first and back, and into the dialog from outside it; which
// of the open dialogs takes Escape.

import { describe, expect, it } from 'vitest';

import { tabTarget } from '../../src/screens/dialogs/Modal';
import { createDialogStack, escapeTarget } from '../../src/screens/dialogs/dialog-stack';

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

describe('the stack of open dialogs', () => {
  const dialog = (name: string, leavable = true) => ({ name, closeOnEscape: () => leavable });

  it('gives Escape to the dialog opened last, and to the one under it once that closes', () => {
    const stack = createDialogStack<ReturnType<typeof dialog>>();
    const library = dialog('library');
    const save = dialog('save');
    const closeLibrary = stack.open(library);
    const closeSave = stack.open(save);
    expect(escapeTarget(stack)).toBe(save);
    expect([stack.depth(library), stack.depth(save)]).toEqual([0, 1]);
    closeSave();
    expect(escapeTarget(stack)).toBe(library);
    closeLibrary();
    expect(escapeTarget(stack)).toBeNull();
    expect(stack.top()).toBeNull();
  });

  it('leaves the top where it is when a dialog under it closes first', () => {
    const stack = createDialogStack<ReturnType<typeof dialog>>();
    const under = dialog('under');
    const top = dialog('top');
    const closeUnder = stack.open(under);
    stack.open(top);
    closeUnder();
    closeUnder();
    expect(escapeTarget(stack)).toBe(top);
    expect(stack.depth(top)).toBe(0);
    expect(stack.depth(under)).toBe(-1);
  });

  it('closes nothing while the top dialog may not be left, not even the one under it', () => {
    const stack = createDialogStack<ReturnType<typeof dialog>>();
    stack.open(dialog('device manager'));
    const downloading = dialog('update downloading', false);
    const closeDownloading = stack.open(downloading);
    expect(stack.top()).toBe(downloading);
    expect(escapeTarget(stack)).toBeNull();
    closeDownloading();
    expect(escapeTarget(stack)?.name).toBe('device manager');
  });
});
