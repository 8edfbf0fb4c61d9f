// The open device's trigger tabs, with the editor's file kept on one of them,
// the active one.

import { useEffect, useMemo } from 'react';

import { buildTriggerTabs, tabSelectionFor, type TriggerTab } from '../show/lanes';
import { useDeviceDataStore } from '../stores';
import { autoSelectFile } from './useDocumentSwitchGuard';
import { useShowEditor, useShowEditorStore } from './useShowEditor';

/**
 * The tabs of the open device's trigger files. A file without a tab gives way
 * to the first tab, except while the open document holds unsaved changes:
 * while the tabs come back one by one in a reload, an edited file without a
 * tab yet keeps the editor, and its own tab returns with it. `unsaved` is
 * whether the document holds changes (the timeline view's flag): a selection
 * held back for it is made once it turns false, as after another device was
 * chosen and the load rule replaced the document the selection saw.
 */
export function useTriggerTabs(unsaved: boolean): TriggerTab[] {
  const deviceId = useShowEditor((s) => s.timelineDeviceId);
  const selectedShowFilename = useShowEditor((s) => s.selectedShowFilename);
  const activeInputTab = useShowEditor((s) => s.activeInputTab);
  const store = useShowEditorStore();
  const deviceCache = useDeviceDataStore((s) => (deviceId ? s.deviceShowCache[deviceId] : undefined));
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const unreadFiles = useDeviceDataStore((s) => (deviceId ? s.unreadFilesByDevice[deviceId] : undefined));
  const tabs = useMemo(
    () => buildTriggerTabs(deviceCache ?? {}, controller, unreadFiles),
    [deviceCache, controller, unreadFiles],
  );
  useEffect(() => {
    const next = tabSelectionFor(tabs, selectedShowFilename, activeInputTab);
    if (next) autoSelectFile(store, next.filename, next.index);
  }, [tabs, selectedShowFilename, activeInputTab, unsaved, store]);
  return tabs;
}
