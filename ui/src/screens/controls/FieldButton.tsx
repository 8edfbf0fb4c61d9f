// A button beside a field that what is typed makes available or unavailable
// (Connect beside the network name, Flash URL beside the URL). As a text
// field's input does (TextInput), the button lies on a positioned box of its
// own size, and a second button beside it, of the same class and text but
// never disabled, hidden and inert (no focus, no clicks, nothing to a screen
// reader), gives that box the size the button has in the page's flow. A key
// that turns the button available or unavailable then changes the positioned
// button alone; in the flow, that change had the window (WebKit drawing
// without compositing) repaint the whole page area.

import type { ButtonHTMLAttributes } from 'react';

export function FieldButton({ type = 'button', ...props }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <span className="field-button">
      <button {...props} type={type} />
      <button type="button" className={`field-button-sizer ${props.className ?? ''}`.trim()} inert aria-hidden>
        {props.children}
      </button>
    </span>
  );
}
