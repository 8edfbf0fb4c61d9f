// Opening and saving show files on this computer, and opening the Save to
// Device Library prompt.

import { useMemo } from 'react';

import { bridge } from '../bridge';
import { useShowEditorStore } from './useShowEditor';
import { useBleStore } from '../stores';
import { createShowFileActions } from '../routes/trigger-library';
import { editorPort } from './useTriggerLibrary';

export function useShowFileActions() {
  const store = useShowEditorStore();
  return useMemo(
    () =>
      createShowFileActions({
        editor: editorPort(store.getState),
        ble: useBleStore,
        bridge,
        openSavePrompt: (basename) => store.getState().setSaveFilenamePrompt({ target: 'library', basename }),
      }),
    [store],
  );
}
