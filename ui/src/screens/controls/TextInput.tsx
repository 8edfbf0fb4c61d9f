// A field the user types into: every text, number, password and date field
// of the page is one. The input lies on a positioned box of the field's own
// size, and a second input beside it, of the same type and state but empty,
// hidden and inert (no focus, no clicks, nothing to a screen reader), gives
// that box the size and baseline the field has in the page's flow: an
// editable field is a caret wider than a disabled or read-only one. A key
// changes what is inside the field; out of the flow, that change stays with
// the field, where under an in-flow parent the window (WebKit drawing without
// compositing) repaints the whole page area for each key. Inside a Field,
// the input is the control its label points at.

import type { InputHTMLAttributes, Ref } from 'react';
import { useFieldControlId } from './Field';

export function TextInput(props: InputHTMLAttributes<HTMLInputElement> & { ref?: Ref<HTMLInputElement> }) {
  return (
    <span className="text-input">
      <input {...props} id={useFieldControlId(props.id)} />
      <input
        className="text-input-sizer"
        type={props.type}
        disabled={props.disabled}
        readOnly={props.readOnly}
        inert
        aria-hidden
      />
    </span>
  );
}
