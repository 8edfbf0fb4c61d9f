import { describe, expect, it } from 'vitest';

import {
  controllerDeclaresOutputs,
  controllerInputCount,
  controllerOutputs,
  parseControllerFile,
  showTabLabel,
} from '../../src/devices/controller-file';

describe('parseControllerFile', () => {
  it('takes an inputs list in place of intputs and reads a missing outputs list as empty', () => {
    const record = parseControllerFile(
      JSON.stringify({ name: 'x', peripherals: { inputs: [{ id: 'a' }, { id: 'b' }] } }),
    );
    expect(record).toEqual({
      name: 'x',
      peripherals: { inputs: [{ id: 'a' }, { id: 'b' }], intputs: [{ id: 'a' }, { id: 'b' }], outputs: [] },
    });
    expect(controllerOutputs(record)).toEqual([]);
    expect(controllerInputCount(record)).toBe(2);
  });

  it('prefers intputs over inputs', () => {
    const record = parseControllerFile(JSON.stringify({ peripherals: { intputs: [{}], inputs: [{}, {}] } }));
    expect(controllerInputCount(record)).toBe(1);
  });

  it.each(['', '{', '[]', '{"name":"x"}', '{"peripherals":[1]}'])('gives null for %j', (text) => {
    expect(parseControllerFile(text)).toBeNull();
  });
});

describe('controller helpers', () => {
  const peripherals = { outputs: [{ id: '1', type: 'switching' }, { id: '2', type: 'motor' }, 'junk'], dmx: {} };
  it('leave motor outputs out, on a record or on its peripherals', () => {
    expect(controllerOutputs({ peripherals })).toEqual([{ id: '1', type: 'switching' }]);
    expect(controllerOutputs(peripherals)).toEqual([{ id: '1', type: 'switching' }]);
    expect(controllerDeclaresOutputs({ peripherals })).toBe(true);
    expect(controllerDeclaresOutputs({ peripherals: { outputs: {} } })).toBe(false);
    expect(controllerInputCount({ peripherals })).toBeNull();
    expect(controllerOutputs(null)).toEqual([]);
  });
});

describe('showTabLabel', () => {
  it.each([
    ['', ''],
    ['/show.json', 'Ambient'],
    ['SHOW.json', 'Ambient'],
    ['trigger1.json', 'Trigger1'],
    ['/Trigger-2.json', 'Trigger2'],
    ['notes.json', 'notes'],
    ['trigger.json', 'trigger'],
  ])('%j → %j', (name, label) => {
    expect(showTabLabel(name)).toBe(label);
  });
});
