// A state record the sub-tab panels follow: replaced whole on each change,
// with the panels told after it.

export class Observable<S> {
  private listeners = new Set<() => void>();
  constructor(protected state: S) {}
  get snapshot(): S {
    return this.state;
  }
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  protected set(change: Partial<S>): void {
    this.state = { ...this.state, ...change };
    for (const fn of this.listeners) fn();
  }
}
