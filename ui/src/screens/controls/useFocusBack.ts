// A control that goes away while it has the focus, because what it started
// draws something else in its place for a while (the Show Editor's reload
// shows the workspace's loading screen), takes the focus back when it is
// drawn again, so that a keyboard user is where they were rather than at
// the top of the page. It takes it only while nothing else has it: a control
// the user moved to meanwhile keeps it.

import { useLayoutEffect, useRef } from 'react';

/** The controls, by name, that went away holding the focus and are not drawn again yet. */
const awaitingFocus = new Set<string>();

/** A ref for the control named `name` (unique on the page) that gives it this behaviour. */
export function useFocusBack<T extends HTMLElement>(name: string) {
  const ref = useRef<T>(null);
  // A layout effect: its clean-up runs while the control is still in the
  // document, so that it can tell whether the control has the focus.
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && awaitingFocus.delete(name)) {
      const active = el.ownerDocument.activeElement;
      if (active === null || active === el.ownerDocument.body) el.focus({ preventScroll: true });
    }
    return () => {
      if (el && el.ownerDocument.activeElement === el) awaitingFocus.add(name);
    };
  }, [name]);
  return ref;
}
