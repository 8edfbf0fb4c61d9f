// The Device Guides' addresses and the failure line of the browser opener.

import { describe, expect, it } from 'vitest';

import { DOCS_BASE } from '../../src/constants/docs';
import { GUIDE_MODELS, docsHost, guideAddress, openGuide } from '../../src/screens/device-guides';

describe('device guides', () => {
  it('lists the five models in order under the https /docs section', () => {
    const base = new URL(DOCS_BASE);
    expect(base.protocol).toBe('https:');
    expect(base.pathname).toBe('/docs');
    expect(GUIDE_MODELS.map((m) => m.name)).toEqual([
      'Qorvi-Vask',
      'Qorvi-Tessid',
      'Qorvi-Brivo',
      'Qorvi-Lumkin',
      'Qorvi-Plivet',
    ]);
    expect(GUIDE_MODELS.map((m) => guideAddress(m))).toEqual(
      ['vask', 'tessid', 'brivo', 'lumkin', 'plivet'].map((id) => `${DOCS_BASE}/${id}`),
    );
    expect(docsHost('https://guides.example.org/docs')).toBe('guides.example.org');
  });

  it('shows the address tried when the browser fails and clears it at the next attempt', async () => {
    const lines: Array<string | null> = [];
    const opened: string[] = [];
    let failing = true;
    const open = async (url: string) => {
      opened.push(url);
      if (failing) throw new Error('no browser');
    };
    const vask = guideAddress(GUIDE_MODELS[0]!);
    await openGuide(vask, open, (line) => lines.push(line));
    expect(lines).toEqual([null, vask]);

    // The button for the whole site fails with its own address.
    await openGuide(DOCS_BASE, open, (line) => lines.push(line));
    expect(lines.slice(2)).toEqual([null, DOCS_BASE]);

    failing = false;
    await openGuide(vask, open, (line) => lines.push(line));
    expect(lines.slice(4)).toEqual([null]);
    expect(opened).toEqual([vask, DOCS_BASE, vask]);
  });
});
