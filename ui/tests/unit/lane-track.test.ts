// @vitest-environment happy-dom
// A lane's track takes its clips' presses: which part of a clip a press, a
// double-click or a right-click landed on.

import { describe, expect, it } from 'vitest';

import { clipPartAt } from '../../src/screens/show-editor/Timeline';

describe('clipPartAt', () => {
  const track = document.createElement('div');
  track.className = 'timeline-track';
  track.innerHTML =
    '<div class="timeline-clip" data-clip="c1">' +
    '<span class="timeline-clip-handle start"></span><span class="timeline-clip-label">1.0s</span>' +
    '<span class="timeline-clip-handle end"></span></div>' +
    '<div class="timeline-clip narrow" data-clip="c2"></div>' +
    '<div class="timeline-clip"></div>' +
    '<span class="timeline-grid-line"></span>';
  const q = (selector: string) => track.querySelector(selector);

  it.each([
    ['the body of a clip', '[data-clip="c1"]', { clipId: 'c1', mode: 'move' }],
    ['its label', '.timeline-clip-label', { clipId: 'c1', mode: 'move' }],
    ['its start handle', '.timeline-clip-handle.start', { clipId: 'c1', mode: 'resize-start' }],
    ['its end handle', '.timeline-clip-handle.end', { clipId: 'c1', mode: 'resize-end' }],
    ['a clip without handles', '[data-clip="c2"]', { clipId: 'c2', mode: 'move' }],
    ['a clip that names no event', '.timeline-clip:not([data-clip])', null],
    ['a grid line of the track', '.timeline-grid-line', null],
    ['the track itself', null, null],
  ])('reads a press on %s', (_, selector, want) => {
    expect(clipPartAt(selector === null ? track : q(selector))).toEqual(want);
  });

  it('reads nothing without an element', () => {
    expect(clipPartAt(null)).toBeNull();
    expect(clipPartAt(window)).toBeNull();
  });
});
