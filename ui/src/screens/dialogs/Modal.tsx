// The interface's one modal dialog: a box over a backdrop that takes the
// focus when it opens (its field marked autoFocus, else its first control) and hands it back to what had it when it closes, keeps Tab and
// Shift+Tab inside, closes on Escape and on a mouse press on the backdrop
// itself, and scrolls inside itself when it is taller than the window.

import { useEffect, useRef, useState, type ReactNode, type KeyboardEvent } from 'react';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

// The element that last took the focus, for a dialog opened after its opener
// lost it (a button disabled while the action it started runs).
let lastFocused: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => {
    if (e.target instanceof HTMLElement) lastFocused = e.target;
  });
}

/** What a dialog opening now hands the focus back to when it closes. */
function openerNow(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastFocused;
}

/** The controls of `box` that Tab reaches, in document order. */
export function focusableIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[inert]'));
}

/**
 * Where Tab goes from the focused control: null to let the browser move on
 * inside the box, else the control to wrap round to.
 */
export function tabTarget<T>(controls: readonly T[], focused: T | null, backwards: boolean): T | null {
  if (controls.length === 0) return null;
  const first = controls[0] as T;
  const last = controls[controls.length - 1] as T;
  const at = focused === null ? -1 : controls.indexOf(focused);
  if (at === -1) return backwards ? last : first;
  if (backwards && at === 0) return last;
  if (!backwards && at === controls.length - 1) return first;
  return null;
}

export function Modal({
  label,
  onClose,
  className,
  closeOnEscape = true,
  children,
}: {
  label: string;
  onClose: () => void;
  className?: string;
  /** False while the dialog must not be left (a step that cannot be interrupted). */
  closeOnEscape?: boolean;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  // Read while the dialog first renders, before a field of it takes the focus.
  const [opener] = useState(openerNow);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    const el = box.current;
    if (el && !el.contains(document.activeElement)) {
      (focusableIn(el)[0] ?? el).focus();
    }
    return () => {
      // Back to the opener while it is still on the page.
      if (opener && opener.isConnected) opener.focus();
    };
  }, [opener]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape' && closeOnEscape) {
      e.stopPropagation();
      latestClose.current();
      return;
    }
    if (e.key !== 'Tab' || !box.current) return;
    const controls = focusableIn(box.current);
    const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const target = tabTarget(controls, focused, e.shiftKey);
    if (controls.length === 0) {
      e.preventDefault();
      return;
    }
    if (target) {
      e.preventDefault();
      target.focus();
    }
  };

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        className={`modal-box ${className ?? ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}

export function ModalHeader({
  eyebrow,
  title,
  close,
  closeText = 'Close',
}: {
  eyebrow: string;
  title: ReactNode;
  close: () => void;
  closeText?: string;
}) {
  return (
    <header className="modal-header">
      <div>
        <div className="modal-eyebrow">{eyebrow}</div>
        <h2 className="modal-title">{title}</h2>
      </div>
      <button
        type="button"
        className="modal-close"
        onClick={close}
        aria-label={closeText === '✕' ? 'Close' : undefined}
      >
        {closeText}
      </button>
    </header>
  );
}
