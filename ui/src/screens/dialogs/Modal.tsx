// A modal box over a backdrop: a mouse press on the backdrop itself, outside
// the box, closes it as its Close or Cancel button does.

import type { ReactNode } from 'react';

export function Modal({
  label,
  onClose,
  className,
  children,
}: {
  label: string;
  onClose: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={`modal-box ${className ?? ''}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

export function ModalHeader({ eyebrow, title, close, closeText = 'Close' }: {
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
      <button type="button" className="modal-close" onClick={close} aria-label={closeText === '✕' ? 'Close' : undefined}>
        {closeText}
      </button>
    </header>
  );
}
