// The interface's entry: unseals the credential records, then mounts the
// providers and the root into the page's #root, under one error boundary.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { AppProviders } from './providers/AppProviders';
import { AppRoot } from './screens/shell/AppRoot';
import { RootErrorBoundary } from './screens/shell/RootErrorBoundary';
import { primeProtectedRecords } from './stores';
import './styles/index.css';

const container = document.getElementById('root');
if (container) {
  void primeProtectedRecords()
    .catch((e: unknown) => console.warn('[secure-store] priming failed', e))
    .finally(() => {
      createRoot(container).render(
        <StrictMode>
          <RootErrorBoundary>
            <AppProviders>
              <AppRoot />
            </AppProviders>
          </RootErrorBoundary>
        </StrictMode>,
      );
    });
}
