import { describe, expect, it } from 'vitest';

import { clipEditorFor, saveClipEditor, type TimelineClipEditor } from '../../src/show/dialog-rules';
import { addSequence, applyDrag, removeSequence, type DragState } from '../../src/show/editing';
import {
  localShowFile,
  showDurationSeconds,
  type ShowResponse,
  type Show,
  type ClipSource,
} from '../../src/show/model';
import {
  cachedDocumentOf,
  changedOnDevice,
  hasUnsavedChanges,
  loadOpenFile,
  selectedShowIdFor,
  selectedShowOf,
  unreadFileBlank,
  updateSelectedShow,
  type EditorDocument,
  type LoadedDocument,
  type OpenFile,
} from '../../src/show/timeline-view';

const show = (id: number, name = `S${id}`, seqs: Array<[string, number, number]> = []): Show => ({
  id,
  name,
  duration: null,
  isEnabled: true,
  triggerType: 'manual',
  scheduleTime: null,
  outputs: [
    {
      outputId: 'output-1',
      name: '',
      enabled: true,
      programStart: null,
      programEnd: null,
      activationSequences: seqs.map(([sid, start, duration]) => ({ id: sid, start, duration })),
    },
  ],
  sounds: {},
});
const doc = (...shows: Show[]): ShowResponse => ({ shows });

describe('loading the open file into the editor', () => {
  const trigger1 = doc(show(1, 'Trigger1'));
  const trigger1Reread = doc(show(1, 'Trigger1'));
  // The device's copy after someone else changed it: another name, and a clip.
  const trigger1Changed = doc(show(1, 'Back door', [['x', 1, 1]]));
  const trigger2 = doc(show(2, 'Trigger2'));
  const at = (cached: ShowResponse | null, fileKey = 'trigger1.json', deviceId = 'd'): OpenFile => ({
    deviceId,
    fileKey,
    cached,
  });
  const empty: EditorDocument = { document: null, baseline: null, loaded: null };
  // What the editor holds: trigger1 as loaded, or with its name changed.
  const loaded = loadOpenFile(null, at(trigger1), empty) as EditorDocument;
  const unchanged: EditorDocument = loaded;
  const rename = (d: ShowResponse | null, name: string) => updateSelectedShow(d, '1', (s) => ({ ...s, name }));
  const edited: EditorDocument = { ...loaded, document: rename(loaded.document, 'edited') };
  // After OK to "Discard the changes…?" the document is its baseline again.
  const discarded: EditorDocument = { ...loaded, document: edited.baseline };
  // The edits kept over the device's changed copy, which is now the baseline.
  const over = loadOpenFile(at(trigger1), at(trigger1Changed), edited) as EditorDocument;
  const typedBack: EditorDocument = { ...over, document: rename(over.document, 'Trigger1') };
  const CHANGED = "trigger1.json changed on the device; your edits are kept — ↺ Refresh takes the device's copy.";
  const NOTHING_LEFT = "Nothing is left of your edits to trigger1.json, so the device's copy is open.";

  // What the editor must show afterwards: 'kept' (unchanged), a document
  // loaded as it is (also the baseline), or the user's document kept over a
  // baseline that moved, with the status line's word.
  type Want =
    'kept' | ShowResponse | null | { document: ShowResponse | null; baseline: ShowResponse; notice: string | null };
  // Each row: what was open before, what is open now, what the editor held, what it must show.
  const rows: Array<[string, OpenFile | null, OpenFile, EditorDocument, Want]> = [
    ['first load', null, at(trigger1), empty, trigger1],
    ['the same cached object again, edited', at(trigger1), at(trigger1), edited, 'kept'],
    ['the same cached object again, unchanged', at(trigger1), at(trigger1), unchanged, 'kept'],
    ['a re-read of an unchanged document replaces it', at(trigger1), at(trigger1Reread), unchanged, trigger1Reread],
    ['a re-read of an edited document keeps the edits', at(trigger1), at(trigger1Reread), edited, 'kept'],
    ["a reload drops the file's cache entry: edits kept", at(trigger1), at(null), edited, 'kept'],
    ["a reload drops the file's cache entry: unchanged goes", at(trigger1), at(null), unchanged, null],
    ["the reload's copy comes in over kept edits: still kept", at(null), at(trigger1Reread), edited, 'kept'],
    ['after OK to the question the reload replaces it', at(trigger1), at(null), discarded, null],
    ["after OK the device's copy comes in", at(null), at(trigger1Reread), empty, trigger1Reread],
    ['another file (the switch asked) loads it', at(trigger1), at(trigger2, 'trigger2.json'), edited, trigger2],
    ['another device (the switch asked) loads it', at(trigger1), at(trigger1, 'trigger1.json', 'e'), edited, trigger1],
    [
      'another device without the edited file (the switch asked) empties the editor',
      at(trigger1),
      at(null, 'trigger1.json', 'e'),
      edited,
      null,
    ],
    ['the file disappears from an unchanged editor', at(trigger1), at(null), unchanged, null],
    // The device's copy changed while edits were kept: they stay, the pill compares with the new copy.
    [
      'a re-read brings another copy under edits: kept over it, and said',
      at(trigger1),
      at(trigger1Changed),
      edited,
      { document: edited.document, baseline: trigger1Changed, notice: CHANGED },
    ],
    [
      "the reload's changed copy comes in under edits: kept over it, and said",
      at(null),
      at(trigger1Changed),
      edited,
      { document: edited.document, baseline: trigger1Changed, notice: CHANGED },
    ],
    [
      'the changed copy read once more: kept, nothing said again',
      at(null),
      at(structuredClone(trigger1Changed)),
      over,
      'kept',
    ],
    [
      'an unrelated change of the document: kept over the new copy',
      at(trigger1Changed),
      at(trigger1Changed),
      over,
      'kept',
    ],
    [
      "the edits typed back: nothing is left to keep, the device's copy comes in",
      at(trigger1Changed),
      at(trigger1Changed),
      typedBack,
      { document: trigger1Changed, baseline: trigger1Changed, notice: NOTHING_LEFT },
    ],
    [
      'the device went back to the copy the edits were made over: kept, nothing said',
      at(trigger1Changed),
      at(trigger1Reread),
      over,
      { document: edited.document, baseline: trigger1Reread, notice: null },
    ],
    [
      'the device now holds what the editor does: kept, and saved',
      at(trigger1),
      at(edited.document),
      edited,
      { document: edited.document, baseline: edited.document as ShowResponse, notice: null },
    ],
    [
      'an unchanged document over a re-read changed copy takes it',
      at(trigger1),
      at(trigger1Changed),
      unchanged,
      trigger1Changed,
    ],
  ];
  it.each(rows)('%s', (_name, previous, next, open, want) => {
    const result: LoadedDocument | null = loadOpenFile(previous, next, open);
    if (want === 'kept') {
      expect(result).toBeNull();
      return;
    }
    expect(result).not.toBeNull();
    if (want === null || 'shows' in want) {
      expect(result?.document).toEqual(want);
      // The baseline's text is the loaded document's, and so is what edits start from.
      expect(JSON.stringify(result?.baseline ?? null)).toBe(JSON.stringify(want));
      expect(JSON.stringify(result?.loaded ?? null)).toBe(JSON.stringify(want));
      // A copy: editing the document never touches the cache.
      if (want !== null) expect(result?.document).not.toBe(next.cached);
      // Right after a load nothing is unsaved, and nothing is said.
      expect(hasUnsavedChanges(result?.document ?? null, result?.baseline ?? null)).toBe(false);
      expect(result?.notice).toBeNull();
      return;
    }
    // The user's document, its very objects; the baseline the device's copy, a copy of it.
    if (want.document === open.document) expect(result?.document).toBe(open.document);
    else expect(result?.document).toEqual(want.document);
    expect(result?.baseline).toEqual(want.baseline);
    expect(result?.baseline).not.toBe(next.cached);
    expect(result?.notice).toBe(want.notice);
    // The pill compares with the device's copy: edits over another copy are unsaved, a document
    // that is the device's copy is saved.
    const same = JSON.stringify(want.document) === JSON.stringify(want.baseline);
    expect(hasUnsavedChanges(result?.document ?? null, result?.baseline ?? null)).toBe(!same);
    // A Send over it asks exactly while the edits are over a copy they were not made over.
    expect(changedOnDevice(result as LoadedDocument)).toBe(want.notice === CHANGED);
  });

  it('never shows "Saved" over another copy: the edits typed back bring the device\'s copy in', () => {
    // Typed back, the document is the copy first loaded: against it the pill would read "Saved",
    // against the device's copy it does not, and that copy comes in.
    expect(hasUnsavedChanges(typedBack.document, edited.baseline)).toBe(false);
    expect(hasUnsavedChanges(typedBack.document, typedBack.baseline)).toBe(true);
    const back = loadOpenFile(at(trigger1Changed), at(trigger1Changed), typedBack) as LoadedDocument;
    expect(back.document).toBe(back.baseline);
    expect(back.document?.shows[0]?.name).toBe('Back door');
    expect(changedOnDevice(back)).toBe(false);
    // Once the device's copy is open, edits are edits over it again.
    const renamed = { ...back, document: rename(back.document, 'Trigger1') };
    expect(loadOpenFile(at(trigger1Changed), at(trigger1Changed), renamed)).toBeNull();
  });

  // The last show response is the device's show.json: only show.json may fall back to it.
  const showJson = doc(show(5, 'Show'));
  const cachedShowJson = doc(show(6, 'Cached show'));
  it.each<[string, string | null, string, Record<string, Record<string, ShowResponse>>, ShowResponse | null]>([
    ['the per-file cache', 'd', '/trigger1.json', { d: { 'trigger1.json': trigger1 } }, trigger1],
    [
      'an uncached trigger file: nothing, never show.json',
      'd',
      'trigger9.json',
      { d: { 'trigger1.json': trigger1 } },
      null,
    ],
    ['an uncached trigger file of a device without a cache', 'd', 'trigger1.json', {}, null],
    ['show.json uncached: the last show response', 'd', 'show.json', { d: { 'trigger1.json': trigger1 } }, showJson],
    ['show.json by another spelling', 'd', ' /show.json', {}, showJson],
    ['show.json cached: the cache', 'd', 'show.json', { d: { 'show.json': cachedShowJson } }, cachedShowJson],
    ['another device', 'x', 'show.json', { d: { 'show.json': cachedShowJson } }, null],
    ['no device', null, 'show.json', { d: { 'show.json': cachedShowJson } }, null],
  ])('reads %s', (_name, deviceId, file, cache, want) => {
    expect(cachedDocumentOf(deviceId, file, cache, { d: showJson })).toBe(want);
  });

  it('opens a file that could not be read as a blank of its own name, none without an output count', () => {
    const blank = unreadFileBlank('/trigger1.json', 2);
    expect(blank?.shows.map((s) => s.name)).toEqual(['trigger1']);
    expect(blank?.shows[0]?.outputs?.map((o) => o.outputId)).toEqual(['output-1', 'output-2']);
    expect(blank?.shows[0]?.outputs?.every((o) => o.activationSequences?.length === 0)).toBe(true);
    expect(unreadFileBlank('trigger-3.json', 0)?.shows[0]?.name).toBe('trigger-3');
    expect(unreadFileBlank('trigger1.json', null)).toBeNull();
  });
});

describe('the unsaved flag', () => {
  // A loaded file of two shows; the baseline is frozen throughout, so an
  // edit that changed a loaded object in place would fail here.
  // The first show has its length set, the second none.
  const cached = doc(
    {
      ...show(1, 'Gate', [
        ['a', 0, 1],
        ['b', 2, 1],
        ['c', 4, 0.5],
      ]),
      duration: '10000',
    },
    show(2, 'Finale', [['d', 1, 2]]),
  );
  const loaded = loadOpenFile(
    null,
    { deviceId: 'd', fileKey: 'trigger1.json', cached },
    { document: null, baseline: null, loaded: null },
  ) as { document: ShowResponse; baseline: ShowResponse };
  const freeze = (value: unknown): void => {
    if (typeof value !== 'object' || value === null || Object.isFrozen(value)) return;
    Object.freeze(value);
    for (const v of Object.values(value)) freeze(v);
  };
  freeze(loaded.baseline);
  const base = loaded.document;
  const rename = (d: ShowResponse, name: string) => updateSelectedShow(d, '1', (s) => ({ ...s, name })) as ShowResponse;
  const source: ClipSource = { kind: 'output', outputId: 'output-1', sequenceId: 'b' };
  const drag: DragState = {
    pointerId: 1,
    clipId: 'output:output-1:b',
    showId: 1,
    mode: 'move',
    source,
    originClientX: 100,
    trackWidth: 1000,
    timelineDurationSeconds: 10,
    initialStart: 2,
    initialDuration: 1,
  };
  const moved = applyDrag(base, drag, 0.5);
  const finaleDrag: DragState = {
    ...drag,
    clipId: 'output:output-1:d',
    showId: 2,
    source: { ...source, sequenceId: 'd' },
    initialStart: 1,
    initialDuration: 2,
  };
  const withShow = (d: ShowResponse, change: (s: Show) => Show) => updateSelectedShow(d, '1', change) as ShowResponse;
  const withFinale = (change: (s: Show) => Show) => updateSelectedShow(base, '2', change) as ShowResponse;

  it.each<[string, ShowResponse, boolean]>([
    ['nothing done', base, false],
    ['a deep copy of the loaded document', structuredClone(base), false],
    ['a drag move', moved, true],
    ['the same drag moved back by hand', applyDrag(moved, drag, 0), false],
    ['a rename', rename(base, 'Gate 2'), true],
    ['a rename typed back', rename(rename(base, 'Gate 2'), 'Gate'), false],
    ['the shows in another order', { ...base, shows: [...base.shows].reverse() }, true],
    [
      "a lane's events in another order",
      withShow(base, (s) => ({
        ...s,
        outputs: s.outputs.map((o) => ({ ...o, activationSequences: [...o.activationSequences].reverse() })),
      })),
      true,
    ],
    ["a show's fields in another order", withShow(base, ({ name, ...rest }) => ({ name, ...rest }) as Show), true],
    [
      'an event added and deleted again',
      withShow(
        withShow(base, (s) =>
          addSequence(s, { kind: 'output', outputId: 'output-1' }, { id: 'x', start: 6, duration: 1 }),
        ),
        (s) => removeSequence(s, { kind: 'output', outputId: 'output-1', sequenceId: 'x' }),
      ),
      false,
    ],
    // A show without a set length keeps the one its first edit set.
    ['a drag moved back on a show without a length', applyDrag(applyDrag(base, finaleDrag, 0.5), finaleDrag, 0), true],
    // What the text does not hold: a field set to undefined, a number it writes as null (the second show has no length).
    ['a field set to nothing', withShow(base, (s) => ({ ...s, postDelay: undefined })), false],
    ['a missing length that is not a number', withFinale((s) => ({ ...s, duration: NaN as unknown as null })), false],
    ['a length set', withFinale((s) => ({ ...s, duration: '10000' })), true],
  ])('%s', (_name, edited, unsaved) => {
    expect(hasUnsavedChanges(edited, loaded.baseline)).toBe(unsaved);
    // The pill's meaning: the document's JSON text differs from the baseline's.
    expect(JSON.stringify(edited) !== JSON.stringify(loaded.baseline)).toBe(unsaved);
  });

  it('moves with a load and a save, and is off while either side is missing', () => {
    const edited = rename(base, 'Gate 2');
    // A save makes what was written the baseline: the saved document counts as saved, and an edit after it as unsaved.
    const saved = JSON.parse(JSON.stringify(localShowFile(edited))) as ShowResponse;
    expect(hasUnsavedChanges(saved, saved)).toBe(false);
    expect(hasUnsavedChanges(rename(saved, 'Gate 3'), saved)).toBe(true);
    expect(hasUnsavedChanges(rename(rename(saved, 'Gate 3'), 'Gate 2'), saved)).toBe(false);
    // A load of another file replaces both.
    const other = loadOpenFile(
      { deviceId: 'd', fileKey: 'trigger1.json', cached },
      { deviceId: 'd', fileKey: 'trigger3.json', cached: doc(show(3, 'Other')) },
      { document: edited, baseline: loaded.baseline, loaded: loaded.baseline },
    ) as EditorDocument;
    expect(hasUnsavedChanges(other.document, other.baseline)).toBe(false);
    expect(hasUnsavedChanges(edited, other.baseline)).toBe(true);
    expect(hasUnsavedChanges(null, loaded.baseline)).toBe(false);
    expect(hasUnsavedChanges(edited, null)).toBe(false);
  });

  it('never reads what an edit left shared with the baseline', () => {
    // A lane list shared by the loaded document and its edits, which throws
    // when read once the show's length is known (as the open works it out).
    let sealed = false;
    const untouchable = new Proxy([{ id: 'r', start: 0, duration: 1 }], {
      get(target, key, receiver) {
        if (sealed) throw new Error(`the shared lane was read (${String(key)})`);
        return Reflect.get(target, key, receiver) as unknown;
      },
    });
    const big = doc({
      ...show(1, 'Gate', [['a', 0, 1]]),
      dmx: [{ address: 1, name: 'Fixture', redSequences: untouchable }] as unknown as Show['dmx'],
    });
    expect(showDurationSeconds(big.shows[0])).toBe(10);
    sealed = true;
    expect(hasUnsavedChanges(rename(big, 'Gate 2'), big)).toBe(true);
    expect(hasUnsavedChanges(rename(rename(big, 'Gate 2'), 'Gate'), big)).toBe(false);
    expect(
      hasUnsavedChanges(applyDrag(big, { ...drag, source: { ...source, sequenceId: 'a' }, initialStart: 0 }, 0.5), big),
    ).toBe(true);
  });
});

describe('selected show', () => {
  const two = doc(show(1), show(7));
  it.each([
    ['kept while it exists', two, '7', '7'],
    ['the first show when it is gone', two, '3', '1'],
    ['the first show from none', two, null, '1'],
    ['none without shows', doc(), '1', null],
    ['none without a document', null, '1', null],
  ])('%s', (_name, d, current, want) => {
    expect(selectedShowIdFor(d, current)).toBe(want);
  });

  it('changes only the selected show and keeps identity on no-ops', () => {
    expect(selectedShowOf(two, '7')?.id).toBe(7);
    expect(selectedShowOf(two, 'x')?.id).toBe(1);
    expect(updateSelectedShow(two, '7', (s) => s)).toBe(two);
    expect(updateSelectedShow(two, null, (s) => ({ ...s, name: 'x' }))).toBe(two);
    const renamed = updateSelectedShow(two, '7', (s) => ({ ...s, name: 'x' }));
    expect(renamed?.shows.map((s) => s.name)).toEqual(['S1', 'x']);
    expect(renamed?.shows[0]).toBe(two.shows[0]);
  });
});

describe('event dialog save', () => {
  // Output 1 as in the demo's trigger1.json: 0.5–1.7, 6–6.6, 13–15.
  const s = show(1, 'T', [
    ['a', 0.5, 1.2],
    ['b', 6, 0.6],
    ['c', 13, 2],
  ]);
  const source: ClipSource = { kind: 'output', outputId: 'output-1', sequenceId: 'a' };
  const editor = (startInput: string, durationInput: string): TimelineClipEditor => ({
    source,
    laneLabel: 'Output 1',
    tone: 'output',
    startInput,
    durationInput,
  });
  const eventA = (sh: Show) => sh.outputs[0]?.activationSequences.find((x) => x.id === 'a');

  it.each([
    ['-1', '1', 'Start time must be 0 or greater.'],
    ['x', '1', 'Start time must be 0 or greater.'],
    ['1', '0.2', 'Duration must be at least 0.25s.'],
    ['1', '', 'Duration must be at least 0.25s.'],
  ])('start %j, duration %j → %s', (start, duration, message) => {
    expect(saveClipEditor(s, editor(start, duration))).toEqual({ kind: 'error', message });
  });

  it('fits start 4 / duration 3 before the clip at 6 s to 4 / 2, adjusted', () => {
    const r = saveClipEditor(s, editor('4', '3'));
    expect(r.kind).toBe('saved');
    if (r.kind !== 'saved') return;
    expect(r.adjusted).toBe(true);
    expect(eventA(r.show)).toMatchObject({ start: 4, duration: 2 });
  });

  it('an empty start counts as 0', () => {
    const r = saveClipEditor(s, editor('', '0.5'));
    expect(r.kind === 'saved' && eventA(r.show)).toMatchObject({ start: 0, duration: 0.5 });
  });

  it('fills the dialog with rounded texts, and a strobe speed', () => {
    const lane = {
      id: 'output-1',
      label: 'Output 1',
      note: '',
      enabled: true,
      tone: 'output' as const,
      target: { kind: 'output' as const, outputId: 'output-1' },
      clipPrefix: 'output:output-1:',
      events: [],
    };
    const clip = { id: 'k', start: 1.23456, duration: 2.5, label: '2.5s', tone: 'output' as const, source };
    expect(clipEditorFor(clip, lane, s)).toEqual({
      source,
      laneLabel: 'Output 1',
      tone: 'output',
      startInput: '1.235',
      durationInput: '2.5',
    });
  });
});
