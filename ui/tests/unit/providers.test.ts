import { createElement, type FC } from 'react';
import { renderToString } from 'react-dom/server';
import { describe, expect, it } from 'vitest';

import { AppProviders } from '../../src/providers/AppProviders';
import { useCloudDevices } from '../../src/hooks/useCloudDevices';
import { useCloudSession } from '../../src/providers/CloudSessionProvider';
import { useAmbientBrowser, useCloudAudio, useCloudFiles } from '../../src/providers/empty-providers';
import { useShowEditor } from '../../src/hooks/useShowEditor';

const hooks: [string, () => unknown, string][] = [
  ['useCloudSession', useCloudSession, 'useCloudSession must be used inside <CloudSessionProvider>'],
  ['useCloudFiles', useCloudFiles, 'useCloudFiles must be used within CloudFilesProvider'],
  ['useCloudDevices', useCloudDevices, 'useCloudDevices must be used within CloudDevicesProvider'],
  ['useAmbientBrowser', useAmbientBrowser, 'useAmbientBrowser must be used within an AmbientBrowserProvider'],
  ['useShowEditor', useShowEditor, 'useShowEditor must be used within a ShowEditorProvider'],
  ['useCloudAudio', useCloudAudio, 'useCloudAudio must be used within CloudAudioProvider'],
];

/** Renders `use` inside `wrap` and answers what the hook gave. */
function render(use: () => unknown, inside: boolean): unknown {
  let seen: unknown;
  const Probe: FC = () => {
    seen = use();
    return null;
  };
  const probe = createElement(Probe);
  renderToString(inside ? createElement(AppProviders, null, probe) : probe);
  return seen;
}

describe('the shared contexts', () => {
  it.each(hooks)('%s refuses to run outside its provider', (_, use, text) => {
    expect(() => render(use, false)).toThrow(new Error(text));
  });

  it.each(hooks)('%s runs inside the providers', (_, use) => {
    expect(render(use, true)).not.toBeNull();
  });

  it('start the show editor with its whole state table and a setter per key', () => {
    const editor = render(() => useShowEditor((s) => s), true) as Record<string, unknown>;
    const values = Object.fromEntries(Object.entries(editor).filter(([, v]) => typeof v !== 'function'));
    expect(values).toEqual({
      timelineDeviceId: null,
      selectedShowId: null,
      selectedShowFilename: 'show.json',
      timelineEditorResponse: null,
      timelineEditorBaseline: null,
      savingShowDeviceId: null,
      timelineZoomIndex: 2,
      selectedTimelineClipId: null,
      timelineClipEditor: null,
      timelineClipEditorError: null,
      timelineOutputNameEditor: null,
      timelineOutputNameEditorError: null,
      timelineContextMenu: null,
      showLoadMenuOpen: false,
      showSaveMenuOpen: false,
      saveFilenamePrompt: null,
      showAmbientDialog: false,
      showTriggerDialog: false,
      triggerInitDialog: null,
      ambientDialogPendingFile: null,
      ambientDialogPendingDirectory: null,
      ambientDialogPickMode: 'file',
      ambientDialogMode: 'sequential',
      ambientDialogCustomOrder: [],
      triggerDialogPendingFile: null,
      activeInputTab: 0,
      triggerOptionsOpen: false,
      activeManualTestingTab: 'outputs',
      dmxAddressInput: '',
      timelineInteraction: null,
    });
    const setters = Object.keys(editor).filter((k) => typeof editor[k] === 'function');
    expect(setters.sort()).toEqual(Object.keys(values).map((k) => `set${k[0]!.toUpperCase()}${k.slice(1)}`).sort());
  });

  it('hold no session and no cloud devices without a stored session', () => {
    expect(render(useCloudSession, true)).toMatchObject({ session: null });
    expect(render(useCloudDevices, true)).toMatchObject({ cloudDevices: [], cloudDevicesLoading: false });
  });
});
