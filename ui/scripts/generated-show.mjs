// @ts-check
// Generated shows of a real show's size, for the editor's benchmark and its
// browser tests. `generatedShow`: `events` events of 0.3 s dealt round
// `outputs` outputs, each output's events 0.5 s apart. `variedShow`: events
// of 0.05–2 s, mostly a short gap apart, some starting before the previous
// one of their output ends, the same for every run. `lengthOf` and
// `clearEvents`: a generated show's length and events a press finds alone.

/** @typedef {{ id: string; start: number; duration: number }} GeneratedEvent */

/** The show document (the editor's form) with the given event lists, one per output. */
function showOf(/** @type {GeneratedEvent[][]} */ lists, /** @type {string} */ name) {
  return {
    shows: [
      {
        id: 1,
        name,
        duration: null,
        isEnabled: true,
        triggerType: 'manual',
        scheduleTime: null,
        outputs: lists.map((activationSequences, i) => ({
          outputId: `output${i + 1}`,
          name: '',
          enabled: true,
          programStart: null,
          programEnd: null,
          activationSequences,
        })),
        sounds: { trigger: { sequences: [], activationSequences: [], file: null, enabled: false, source: 'internal' } },
      },
    ],
  };
}

/** The show document (the editor's form) with `events` events. */
export function generatedShow(/** @type {number} */ events, outputs = 8, name = `Generated ${events}`) {
  /** @type {GeneratedEvent[][]} */
  const lists = Array.from({ length: outputs }, () => []);
  for (let n = 0; n < events; n++) {
    const slot = Math.floor(n / outputs);
    lists[n % outputs]?.push({ id: `e${n}`, start: (slot * 500) / 1000, duration: 0.3 });
  }
  return showOf(lists, name);
}

const round3 = (/** @type {number} */ x) => Number(x.toFixed(3));

/**
 * A show of `events` events dealt round `outputs` outputs, each output's
 * sorted by start: lengths from 0.05 to 2 s (most of them short), a gap of
 * 0.05 to 0.5 s to the next, and about one in ten overlapped by the next.
 */
export function variedShow(/** @type {number} */ events, outputs = 8, name = `Varied ${events}`) {
  // A fixed linear congruential sequence: every run opens the same show.
  let seed = 0x2545f491;
  const random = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed / 2 ** 32;
  };
  /** @type {GeneratedEvent[][]} */
  const lists = Array.from({ length: outputs }, () => []);
  const next = Array.from({ length: outputs }, () => 0);
  for (let n = 0; n < events; n++) {
    const i = n % outputs;
    const start = round3(next[i] ?? 0);
    const duration = round3(0.05 + 1.95 * random() ** 3);
    lists[i]?.push({ id: `e${n}`, start, duration });
    next[i] = start + (random() < 0.1 ? duration * (0.3 + 0.6 * random()) : duration + 0.05 + 0.45 * random());
  }
  return showOf(lists, name);
}

/** The length of a show of the editor's form that has no set length: its last event's end, 10 s at least. */
export function lengthOf(/** @type {ReturnType<typeof variedShow>} */ doc) {
  let end = 0;
  for (const o of doc.shows[0]?.outputs ?? [])
    for (const s of o.activationSequences) end = Math.max(end, s.start + s.duration);
  return Math.max(10, end);
}

/**
 * `count` events of a lane spread over its length, each clear of its
 * neighbours by a gap, so a press at its middle finds it alone, and at least
 * `shortest` seconds long (the editor stretches a shorter one it moves to
 * the shortest event it keeps, which may not fit the gap).
 */
export function clearEvents(
  /** @type {{ start: number; duration: number }[]} */ list,
  /** @type {number} */ count,
  shortest = 0,
) {
  const clear = list.filter((s, i) => {
    const before = list[i - 1];
    const after = list[i + 1];
    return (
      s.duration >= shortest &&
      (!before || before.start + before.duration < s.start) &&
      (!after || s.start + s.duration < after.start)
    );
  });
  if (clear.length === 0) return [];
  return Array.from({ length: count }, (_, k) => clear[Math.floor(((k + 0.5) * clear.length) / count) % clear.length]);
}
