// Opening and saving show files on this computer, and opening the Save to
// Device Library prompt.

import { useMemo, useRef } from 'react';

import { bridge } from '../bridge';
import { useShowEditor } from './useShowEditor';
import { useBleStore } from '../stores';
import { createShowFileActions } from '../routes/trigger-library';
import { editorPort } from './useTriggerLibrary';

export function useShowFileActions() {
  const editor = useShowEditor();
  const latest = useRef(editor);
  latest.current = editor;
  return useMemo(
    () =>
      createShowFileActions({
        editor: editorPort(latest),
        ble: useBleStore,
        bridge,
        openSavePrompt: (basename) => latest.current.setSaveFilenamePrompt({ target: 'library', basename }),
      }),
    [],
  );
}
