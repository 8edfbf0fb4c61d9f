// The interface's one modal dialog: a box over a backdrop that takes the
// focus when it opens (its field marked autoFocus, else its first control)
// and hands it back to what had it when it closes, and scrolls inside itself
// when it is taller than the window. The dialog on top of the open ones
// answers Escape and keeps Tab and Shift+Tab inside wherever the focus is
// (also after it fell to the page), brings back focus that moves out of it,
// and closes on a mouse press on its backdrop itself.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

import { createDialogStack, escapeTarget } from './dialog-stack';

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

interface OpenModal {
  box: HTMLDivElement;
  closeOnEscape(): boolean;
  close(): void;
}

const openModals = createDialogStack<OpenModal>();
const openBoxes = new WeakSet<Element>();

function onDocumentKeyDown(e: globalThis.KeyboardEvent) {
  const top = openModals.top();
  if (!top || e.defaultPrevented || e.isComposing) return;
  if (e.key === 'Escape') {
    // Taken even while the top dialog may not be left, so that nothing
    // under it closes in its place.
    e.preventDefault();
    escapeTarget(openModals)?.close();
    return;
  }
  if (e.key !== 'Tab') return;
  const controls = focusableIn(top.box);
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const target = tabTarget(controls, focused, e.shiftKey);
  if (controls.length === 0 || target) e.preventDefault();
  target?.focus();
}

// Focus that moves out of the top dialog comes back to its box.
function onDocumentFocusIn(e: FocusEvent) {
  const top = openModals.top();
  if (!top || !(e.target instanceof Node) || top.box.contains(e.target)) return;
  // A dialog that is opening takes the focus before it counts as open.
  const box = e.target instanceof Element ? e.target.closest('[role="dialog"][aria-modal="true"]') : null;
  if (box && !openBoxes.has(box)) return;
  top.box.focus();
}

// Focus that falls to the page (its control disabled or removed) comes back
// to the box, unless the window itself lost it.
function onDocumentFocusOut(e: FocusEvent) {
  const top = openModals.top();
  if (!top || e.relatedTarget !== null || !(e.target instanceof Node) || !top.box.contains(e.target)) return;
  window.setTimeout(() => {
    const active = document.activeElement;
    if (openModals.top() === top && document.hasFocus() && (active === null || active === document.body)) {
      top.box.focus();
    }
  }, 0);
}

if (typeof document !== 'undefined') {
  document.addEventListener('keydown', onDocumentKeyDown);
  document.addEventListener('focusin', onDocumentFocusIn);
  document.addEventListener('focusout', onDocumentFocusOut);
}

/**
 * The ref of a dialog's prefilled field: its text selected as the dialog
 * opens, so that typing a new value replaces the old one.
 */
export function selectOnOpen(field: HTMLInputElement | null): void {
  field?.select();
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
  const backdrop = useRef<HTMLDivElement>(null);
  // Read while the dialog first renders, before a field of it takes the focus.
  const [opener] = useState(openerNow);
  const latest = useRef({ onClose, closeOnEscape });
  latest.current = { onClose, closeOnEscape };

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const self: OpenModal = {
      box: el,
      closeOnEscape: () => latest.current.closeOnEscape,
      close: () => latest.current.onClose(),
    };
    const close = openModals.open(self);
    openBoxes.add(el);
    // The one opened last is drawn over the others too.
    if (backdrop.current) backdrop.current.style.zIndex = String(50 + openModals.depth(self));
    return () => {
      openBoxes.delete(el);
      close();
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (el && !el.contains(document.activeElement)) {
      (focusableIn(el)[0] ?? el).focus();
    }
    return () => {
      // Back to the opener while it is still on the page, else into the
      // dialog now on top, if any.
      if (opener && opener.isConnected) opener.focus();
      else openModals.top()?.box.focus();
    };
  }, [opener]);

  return (
    <div
      ref={backdrop}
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
  closeDisabled = false,
}: {
  eyebrow: string;
  title: ReactNode;
  close: () => void;
  closeText?: string;
  /** True while the dialog must not be left. */
  closeDisabled?: boolean;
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
        disabled={closeDisabled}
        onClick={close}
        aria-label={closeText === '✕' ? 'Close' : undefined}
      >
        {closeText}
      </button>
    </header>
  );
}
