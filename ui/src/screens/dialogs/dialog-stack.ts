// The modal dialogs open on the page, in the order they opened. The last one
// is on top: it alone answers Escape and holds the focus, wherever the focus
// happens to be; the ones under it wait until it closes.

export interface DialogStack<D> {
  /** Puts a dialog on top; answers the operation that takes it off again. */
  open(dialog: D): () => void;
  /** The dialog on top, or null when none is open. */
  top(): D | null;
  /** Its place from the bottom (0 for the first), or -1 when it is not open. */
  depth(dialog: D): number;
}

export function createDialogStack<D>(): DialogStack<D> {
  const open: D[] = [];
  return {
    open(dialog) {
      open.push(dialog);
      return () => {
        const at = open.indexOf(dialog);
        if (at !== -1) open.splice(at, 1);
      };
    },
    top: () => open[open.length - 1] ?? null,
    depth: (dialog) => open.indexOf(dialog),
  };
}

/**
 * The dialog that a press of Escape closes: the one on top when it may be
 * left now, else none (a dialog under it never takes the key in its place).
 */
export function escapeTarget<D extends { closeOnEscape(): boolean }>(stack: DialogStack<D>): D | null {
  const top = stack.top();
  return top && top.closeOnEscape() ? top : null;
}
