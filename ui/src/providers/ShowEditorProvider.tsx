// The show editor's store for the whole interface: one store per provider,
// read through the selectors of hooks/useShowEditor.ts. Its open document is
// what the window asks about before it closes.

import { useState, type ReactNode } from 'react';

import { useCloseGuard } from '../hooks/useDocumentSwitchGuard';
import { showEditorContext } from '../hooks/useShowEditor';
import { createShowEditorStore } from '../stores/show-editor-store';

export function ShowEditorProvider({ children }: { children: ReactNode }) {
  const [store] = useState(createShowEditorStore);
  useCloseGuard(store);
  return <showEditorContext.Context.Provider value={store}>{children}</showEditorContext.Context.Provider>;
}
