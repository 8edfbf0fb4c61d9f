import { describe, expect, it } from 'vitest';

import {
  discardQuestion,
  maySwitchDocument,
  type DocumentSwitch,
  type OpenDocument,
} from '../../src/show/document-switch';
import { blankShowResponse, mapShows, type ShowResponse } from '../../src/show/model';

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
