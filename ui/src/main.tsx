// The interface's entry: mounts the root into the page's #root.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { PlaceholderRoot } from './screens/PlaceholderRoot';
import './styles/index.css';

const container = document.getElementById('root');
if (container) {
  createRoot(container).render(
    <StrictMode>
      <PlaceholderRoot />
    </StrictMode>,
  );
}
