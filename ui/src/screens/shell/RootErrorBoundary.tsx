// The last guard of the page: an error that escapes every screen replaces
// the tree with a plain message, where React would leave a blank page.

import { Component, type ErrorInfo, type ReactNode } from 'react';

import { errorText } from '../../bridge/invoke';

interface State {
  error: unknown;
}

export class RootErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('unknown error') };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[shell] the interface stopped:', errorText(error), info.componentStack ?? '');
  }

  override render(): ReactNode {
    if (this.state.error === null) return this.props.children;
    return (
      <main className="root-error" role="alert">
        <h1>The interface stopped with an error.</h1>
        <p>{errorText(this.state.error)}</p>
        <p>Reload the window to start it again.</p>
      </main>
    );
  }
}
