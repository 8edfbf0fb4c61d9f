// @vitest-environment happy-dom
import { act, createElement, type FC } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';

import {
  discardQuestion,
  maySwitchDocument,
  type DocumentSwitch,
  type OpenDocument,
} from '../../src/show/document-switch';
import { blankShowResponse, mapShows, type ShowResponse } from '../../src/show/model';
import { hasUnsavedChanges } from '../../src/show/timeline-view';
import { useDocumentSwitchGuard } from '../../src/hooks/useDocumentSwitchGuard';
import { useShowEditor, useShowEditorStore } from '../../src/hooks/useShowEditor';
import { useTimelineView } from '../../src/hooks/useTimelineView';
import { useTriggerTabs } from '../../src/hooks/useTriggerTabs';
import { ShowEditorProvider } from '../../src/providers/ShowEditorProvider';
import { useBleStore, useDeviceDataStore } from '../../src/stores';
import type { ShowEditorStore } from '../../src/stores/show-editor-store';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const loaded = blankShowResponse('trigger1.json', 1);
const withClip = mapShows(loaded, (show) => ({
  ...show,
  outputs: show.outputs.map((o) => ({ ...o, activationSequences: [{ id: 'a', start: 1, duration: 1 }] })),
}));
const open = (document: ShowResponse | null, baseline: ShowResponse | null = loaded): OpenDocument => ({
  deviceId: 'dev1',
  fileName: 'trigger1.json',
  document,
  baseline,
});
const ASK = 'Discard the changes to trigger1.json?';

describe('asking before a switch replaces the open document', () => {
  it.each<[string, OpenDocument, DocumentSwitch, string | null]>([
    ['another tab with an added clip', open(withClip), { kind: 'file', fileName: 'trigger2.json' }, ASK],
    ['another device with an added clip', open(withClip), { kind: 'device', deviceId: 'dev2' }, ASK],
    ['closing the device with an added clip', open(withClip), { kind: 'device', deviceId: null }, ASK],
    ['an open from elsewhere with an added clip', open(withClip), { kind: 'open' }, ASK],
    ['closing the window with an added clip', open(withClip), { kind: 'close' }, ASK],
    ["reading the device's copy again (Refresh) with an added clip", open(withClip), { kind: 'reload' }, ASK],
    ['a rename counts as a change', open({ shows: [{ ...loaded.shows[0]!, name: 'Gate' }] }), { kind: 'open' }, ASK],
    ['the open tab again', open(withClip), { kind: 'file', fileName: '/trigger1.json' }, null],
    ['the open device again', open(withClip), { kind: 'device', deviceId: 'dev1' }, null],
    ['another tab, nothing changed', open(structuredClone(loaded)), { kind: 'file', fileName: 'trigger2.json' }, null],
    ['another device, nothing changed', open(structuredClone(loaded)), { kind: 'device', deviceId: 'dev2' }, null],
    ['an open, nothing changed', open(structuredClone(loaded)), { kind: 'open' }, null],
    ['closing the window, nothing changed', open(structuredClone(loaded)), { kind: 'close' }, null],
    ['Refresh, nothing changed', open(structuredClone(loaded)), { kind: 'reload' }, null],
    ['closing the window with no document', open(null), { kind: 'close' }, null],
    ['no document', open(null), { kind: 'open' }, null],
    ['no baseline', open(withClip, null), { kind: 'open' }, null],
  ])('%s', (_name, doc, to, question) => {
    expect(discardQuestion(doc, to)).toBe(question);
  });

  it('names the open file by its key', () => {
    expect(discardQuestion({ ...open(withClip), fileName: ' /trigger-3.json' }, { kind: 'open' })).toBe(
      'Discard the changes to trigger-3.json?',
    );
  });

  it.each<[string, OpenDocument, boolean, boolean, string[]]>([
    ['declined: the switch does not happen', open(withClip), false, false, [ASK]],
    ['accepted: it happens', open(withClip), true, true, [ASK]],
    ['nothing to lose: it happens without a question', open(structuredClone(loaded)), false, true, []],
  ])('%s', (_name, doc, answer, allowed, asked) => {
    const questions: string[] = [];
    const confirm = (q: string) => {
      questions.push(q);
      return answer;
    };
    expect(maySwitchDocument(doc, { kind: 'file', fileName: 'trigger2.json' }, confirm)).toBe(allowed);
    expect(questions).toEqual(asked);
  });
});

// The editor with the trigger tabs and the load rule, as the interface mounts them.
describe('the open document as the interface holds it', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    useDeviceDataStore.getState().setDeviceShowCache({});
    useDeviceDataStore.getState().setControllerByDevice({});
    useBleStore.getState().setScanMessage('');
  });

  const named = (file: string, name: string) => mapShows(blankShowResponse(file, 1), (show) => ({ ...show, name }));
  const renamed = (doc: ShowResponse | null, name: string) => mapShows(doc!, (show) => ({ ...show, name }));

  /**
   * Mounts the editor over the devices' cached files, the tabs' effect
   * before or after the load rule's; `open(id)` chooses a device as the
   * sidebar does, asking first; the window's questions are answered OK.
   */
  function mount(files: Record<string, Record<string, ShowResponse>>, tabsFirst = false) {
    // Controllers of one output, so that the editor knows its lanes.
    const controller = { peripherals: { outputs: [{ id: 1, type: 'relay' }] } };
    useDeviceDataStore
      .getState()
      .setControllerByDevice(Object.fromEntries(Object.keys(files).map((id) => [id, controller])));
    useDeviceDataStore.getState().setDeviceShowCache(files);
    const questions: string[] = [];
    vi.spyOn(window, 'confirm').mockImplementation((q?: string) => {
      questions.push(String(q));
      return true;
    });
    let store: ShowEditorStore | null = null;
    let maySwitch: ReturnType<typeof useDocumentSwitchGuard> | null = null;
    const Probe: FC = () => {
      store = useShowEditorStore();
      maySwitch = useDocumentSwitchGuard();
      const unsaved = useShowEditor((s) => hasUnsavedChanges(s.timelineEditorResponse, s.timelineEditorBaseline));
      if (tabsFirst) useTriggerTabs(unsaved);
      const view = useTimelineView();
      if (!tabsFirst) useTriggerTabs(view.timelineHasUnsavedChanges);
      return null;
    };
    const root = createRoot(document.createElement('div'));
    act(() => root.render(createElement(ShowEditorProvider, null, createElement(Probe))));
    const editor = () => (store as unknown as ShowEditorStore).getState();
    const open = (deviceId: string) =>
      act(() => {
        if (maySwitch!({ kind: 'device', deviceId })) editor().setTimelineDeviceId(deviceId);
      });
    const edit = (name: string) =>
      act(() => editor().setTimelineEditorResponse(renamed(editor().timelineEditorResponse, name)));
    const unsavedNow = () => hasUnsavedChanges(editor().timelineEditorResponse, editor().timelineEditorBaseline);
    return { editor, open, edit, unsavedNow, questions, unmount: () => act(() => root.unmount()) };
  }

  const first = { 'trigger1.json': named('trigger1.json', 'Door'), 'trigger2.json': named('trigger2.json', 'Porch') };

  it.each<[string, boolean, Record<string, ShowResponse>, string, string]>([
    [
      'the edited file absent there: its first trigger file opens',
      false,
      { 'trigger1.json': named('trigger1.json', 'Gate'), 'trigger3.json': named('trigger3.json', 'Yard') },
      'trigger1.json',
      'Gate',
    ],
    [
      'the same, the tabs looking before the load rule does',
      true,
      { 'trigger1.json': named('trigger1.json', 'Gate'), 'trigger3.json': named('trigger3.json', 'Yard') },
      'trigger1.json',
      'Gate',
    ],
    [
      "the edited file there too: that device's copy opens",
      false,
      { 'trigger2.json': named('trigger2.json', 'Shed'), 'trigger3.json': named('trigger3.json', 'Yard') },
      'trigger2.json',
      'Shed',
    ],
  ])('another device with an edited show open, OK to the question, %s', (_name, tabsFirst, other, file, name) => {
    const m = mount({ dev1: first, dev2: other }, tabsFirst);
    m.open('dev1');
    act(() => m.editor().setSelectedShowFilename('trigger2.json'));
    expect(m.editor().timelineEditorResponse?.shows[0]?.name).toBe('Porch');
    expect(m.editor().activeInputTab).toBe(1);
    m.edit('Edited');

    m.open('dev2');
    expect(m.questions).toEqual(['Discard the changes to trigger2.json?']);
    expect(m.editor().timelineDeviceId).toBe('dev2');
    expect(m.editor().selectedShowFilename).toBe(file);
    expect(m.editor().activeInputTab).toBe(0);
    expect(m.editor().timelineEditorResponse?.shows[0]?.name).toBe(name);
    expect(m.unsavedNow()).toBe(false);
    m.unmount();
  });

  it('keeps edits over a changed device copy and says so, and takes that copy once the edits are typed back', () => {
    const m = mount({ dev1: first });
    m.open('dev1');
    act(() => m.editor().setSelectedShowFilename('trigger1.json'));
    m.edit('Door at night');
    act(() => m.editor().setSelectedTimelineClipId('output:output-1:a'));

    // A re-read brings another copy of the open file.
    const changed = mapShows(named('trigger1.json', 'Back door'), (show) => ({ ...show, duration: '9000' }));
    act(() =>
      useDeviceDataStore.getState().setDeviceShowCache((all) => ({ dev1: { ...all.dev1, 'trigger1.json': changed } })),
    );
    expect(useBleStore.getState().scanMessage).toBe(
      "trigger1.json changed on the device; your edits are kept — ↺ Refresh takes the device's copy.",
    );
    expect(m.editor().timelineEditorResponse?.shows[0]?.name).toBe('Door at night');
    // The user's document keeps its selection too.
    expect(m.editor().selectedTimelineClipId).toBe('output:output-1:a');
    expect(m.unsavedNow()).toBe(true);

    // Typed back to what was loaded, nothing is left to keep: the device's copy is open, and saved.
    m.edit('Door');
    expect(m.editor().timelineEditorResponse).toEqual(changed);
    expect(m.unsavedNow()).toBe(false);
    expect(useBleStore.getState().scanMessage).toBe(
      "Nothing is left of your edits to trigger1.json, so the device's copy is open.",
    );
    expect(m.questions).toEqual([]);
    m.unmount();
  });

  it("takes the device's copy only once the user is done with the field: its text not replaced while it has the focus", async () => {
    const m = mount({ dev1: first });
    m.open('dev1');
    act(() => m.editor().setSelectedShowFilename('trigger1.json'));
    // A field of the editor, focused, as the Name field is while the user types.
    const editorSection = document.body.appendChild(document.createElement('section'));
    editorSection.className = 'show-editor';
    const field = editorSection.appendChild(document.createElement('input'));
    const elsewhere = document.body.appendChild(document.createElement('input'));
    field.focus();
    m.edit('Door at night');
    const changed = named('trigger1.json', 'Back door');
    act(() =>
      useDeviceDataStore.getState().setDeviceShowCache((all) => ({ dev1: { ...all.dev1, 'trigger1.json': changed } })),
    );
    const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 10)));

    // Typed back while the field has the focus: the document stays what was typed, and so does a key after.
    m.edit('Door');
    await settle();
    expect(m.editor().timelineEditorResponse?.shows[0]?.name).toBe('Door');
    m.edit('Door by day');
    expect(m.editor().timelineEditorResponse?.shows[0]?.name).toBe('Door by day');
    // Text a field holds, not yet written in, counts as the user still at work, wherever the focus is.
    m.edit('Door');
    const release = m.editor().holdEdit(() => {});
    act(() => elsewhere.focus());
    await settle();
    expect(m.editor().timelineEditorResponse?.shows[0]?.name).toBe('Door');
    release();
    // Nor once the focus is back in a field of the editor.
    act(() => field.focus());
    await settle();
    expect(m.editor().timelineEditorResponse?.shows[0]?.name).toBe('Door');

    // The field left: the user is done, and the device's copy comes in.
    act(() => elsewhere.focus());
    await settle();
    expect(m.editor().timelineEditorResponse).toEqual(changed);
    expect(m.unsavedNow()).toBe(false);
    expect(useBleStore.getState().scanMessage).toBe(
      "Nothing is left of your edits to trigger1.json, so the device's copy is open.",
    );
    editorSection.remove();
    elsewhere.remove();
    m.unmount();
  });
});
