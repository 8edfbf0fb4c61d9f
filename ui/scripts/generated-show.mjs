// @ts-check
// A generated show of a real show's density, for the editor's benchmark and
// its browser tests: `events` events of 0.3 s dealt round `outputs` outputs,
// each output's events 0.5 s apart.

/** The show document (the editor's form) with `events` events. */
export function generatedShow(/** @type {number} */ events, outputs = 8, name = `Generated ${events}`) {
  const lanes = Array.from({ length: outputs }, (_, i) => ({
    outputId: `output${i + 1}`,
    name: '',
    enabled: true,
    programStart: null,
    programEnd: null,
    activationSequences: /** @type {{ id: string; start: number; duration: number }[]} */ ([]),
  }));
  for (let n = 0; n < events; n++) {
    const slot = Math.floor(n / outputs);
    lanes[n % outputs]?.activationSequences.push({ id: `e${n}`, start: (slot * 500) / 1000, duration: 0.3 });
  }
  return {
    shows: [
      {
        id: 1,
        name,
        duration: null,
        isEnabled: true,
        triggerType: 'manual',
        scheduleTime: null,
        outputs: lanes,
        sounds: { trigger: { sequences: [], activationSequences: [], file: null, enabled: false, source: 'internal' } },
      },
    ],
  };
}
