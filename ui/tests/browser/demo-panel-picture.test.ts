// The demo's front-panel picture against the geometry the live view lights
// its lamps at: every lamp of the geometry sits on a round window of the
// picture, of the lamp's own size.

import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import {
  DEMO_OUTPUT_LAMPS,
  DEMO_PANEL_ASPECT,
  DEMO_PLAY_LAMP,
  DEMO_STATUS_LAMPS,
  type PanelLamp,
} from '../../src/demo/data';
import { launchChromium } from './harness';

let browser: Awaited<ReturnType<typeof launchChromium>>;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

type Rgb = [number, number, number];
const WINDOW: Rgb = [0x0b, 0x12, 0x20];
const RIM: Rgb = [0x64, 0x74, 0x8b];
const PANEL: Rgb = [0x27, 0x34, 0x49];
const near = (got: Rgb, want: Rgb) => got.every((c, i) => Math.abs(c - (want[i] ?? -1000)) <= 16);

describe('the demo panel picture', () => {
  it("has a round window under every lamp of the live view, of the lamp's size", async () => {
    const png = await readFile(join(__dirname, '..', '..', 'public', 'qorvi-vask-panel.png'));
    const page = await browser.context.newPage();
    const lamps: [string, PanelLamp][] = [
      ...DEMO_OUTPUT_LAMPS.map((l, i): [string, PanelLamp] => [`output ${i + 1}`, l]),
      ['play', DEMO_PLAY_LAMP],
      ...DEMO_STATUS_LAMPS.map((l, i): [string, PanelLamp] => [`status ${i + 1}`, l]),
    ];
    // Per lamp: the picture's colour at its centre, on its edge and a little outside it.
    const samples = await page.evaluate(
      async ({ src, lamps }) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const g = canvas.getContext('2d');
        if (!g) throw new Error('no canvas');
        g.drawImage(img, 0, 0);
        const at = (x: number, y: number) =>
          Array.from(g.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));
        return {
          size: [img.naturalWidth, img.naturalHeight],
          lamps: lamps.map(([name, l]) => {
            const cx = (l.x * img.naturalWidth) / 100;
            const cy = (l.y * img.naturalHeight) / 100;
            const r = (l.r * img.naturalWidth) / 100;
            return {
              name,
              centre: at(cx, cy),
              edge: [at(cx + r, cy), at(cx - r, cy), at(cx, cy - r)],
              outside: at(cx - 1.6 * r, cy),
            };
          }),
        };
      },
      { src: `data:image/png;base64,${png.toString('base64')}`, lamps },
    );
    expect((samples.size[0] ?? 0) / (samples.size[1] ?? 1)).toBeCloseTo(
      DEMO_PANEL_ASPECT.width / DEMO_PANEL_ASPECT.height,
      3,
    );
    for (const lamp of samples.lamps) {
      expect(near(lamp.centre as Rgb, WINDOW), `${lamp.name} centre ${lamp.centre}`).toBe(true);
      for (const edge of lamp.edge) expect(near(edge as Rgb, RIM), `${lamp.name} edge ${edge}`).toBe(true);
      expect(near(lamp.outside as Rgb, PANEL), `${lamp.name} outside ${lamp.outside}`).toBe(true);
    }
    await page.close();
  });
});
