// @ts-check
// Draws the interface's pictures into public/ as PNG files: each one is an
// SVG drawing made here and rendered by the system's Chromium. Run it by hand
// after changing a drawing; the pictures it writes are kept in the repository.
//
//   node scripts/draw-pictures.mjs

import { chromium } from 'playwright-core';
import { copyFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const publicDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'public');

/**
 * A controller in its case, seen from above at a slight angle.
 * @param {{ w: number, h: number, label: string, body: string, accent: string, outputs: number, speaker?: boolean }} d
 */
function controller(d) {
  const { w, h } = d;
  const m = Math.round(w * 0.08);
  const bw = w - 2 * m;
  const bh = h - 2 * m;
  const jacks = Array.from({ length: d.outputs }, (_, i) => {
    const x = m + bw * 0.1 + (i * bw * 0.8) / Math.max(1, d.outputs - 1);
    return `<rect x="${x - 14}" y="${m + bh - 46}" width="28" height="30" rx="5" fill="#1f2937"/>
            <circle cx="${x}" cy="${m + bh - 64}" r="7" fill="${d.accent}" opacity="0.9"/>`;
  }).join('');
  const speaker = d.speaker
    ? `<g transform="translate(${m + bw * 0.78} ${m + bh * 0.38})">
         ${[46, 34, 22, 10].map((r, i) => `<circle r="${r}" fill="${i % 2 ? '#374151' : '#111827'}"/>`).join('')}
       </g>`
    : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
    <defs>
      <linearGradient id="case" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="${d.body}"/><stop offset="1" stop-color="#0f172a" stop-opacity="0.85"/>
      </linearGradient>
      <filter id="shadow" x="-10%" y="-10%" width="120%" height="130%">
        <feDropShadow dx="0" dy="${Math.round(h * 0.02)}" stdDeviation="${Math.round(h * 0.025)}" flood-opacity="0.35"/>
      </filter>
    </defs>
    <rect x="${m}" y="${m}" width="${bw}" height="${bh}" rx="${Math.round(bh * 0.08)}" fill="url(#case)" filter="url(#shadow)"/>
    <rect x="${m + bw * 0.06}" y="${m + bh * 0.12}" width="${bw * 0.56}" height="${bh * 0.5}" rx="14" fill="#14532d"/>
    <rect x="${m + bw * 0.12}" y="${m + bh * 0.2}" width="${bw * 0.16}" height="${bh * 0.2}" rx="6" fill="#9ca3af"/>
    <rect x="${m + bw * 0.34}" y="${m + bh * 0.22}" width="${bw * 0.2}" height="${bh * 0.08}" rx="4" fill="#111827"/>
    <rect x="${m + bw * 0.34}" y="${m + bh * 0.36}" width="${bw * 0.12}" height="${bh * 0.08}" rx="4" fill="#111827"/>
    ${speaker}
    ${jacks}
    <text x="${m + bw * 0.06}" y="${m + bh * 0.09}" font-family="sans-serif" font-weight="700"
          font-size="${Math.round(bh * 0.06)}" fill="#f8fafc" letter-spacing="3">${d.label}</text>
  </svg>`;
}

/**
 * The front panel of the output controller. The live view lights its lamps
 * over the round windows, at the positions of the demo's panel geometry
 * (src/demo/data.ts: centres in percent of the picture, radii in percent of
 * its width); the windows are drawn at exactly those places.
 */
function frontPanel() {
  const w = 1591;
  const h = 989;
  const px = (/** @type {number} */ x) => (x * w) / 100;
  const py = (/** @type {number} */ y) => (y * h) / 100;
  const lampX = [37.03, 46.91, 56.64, 66.75];
  /** @type {Array<{ x: number, y: number, r: number, label: string, labelAt: 'below' | 'left' }>} */
  const windows = [
    ...lampX.map((x, i) => ({ x, y: 65.75, r: 1.41, label: String(i + 1), labelAt: /** @type {const} */ ('below') })),
    ...lampX.map((x, i) => ({ x, y: 52.59, r: 1.41, label: String(i + 5), labelAt: /** @type {const} */ ('below') })),
    { x: 30.84, y: 65.72, r: 1.23, label: 'PLAY', labelAt: 'below' },
    { x: 26.34, y: 37.87, r: 0.9, label: 'STATUS 1', labelAt: 'left' },
    { x: 26.35, y: 47.61, r: 0.9, label: 'STATUS 2', labelAt: 'left' },
  ];
  const drawn = windows
    .map(({ x, y, r, label, labelAt }) => {
      const cx = px(x);
      const cy = py(y);
      const radius = px(r);
      const text =
        labelAt === 'below'
          ? `<text x="${cx}" y="${cy + radius + 30}" font-family="sans-serif" font-size="24" fill="#cbd5e1" text-anchor="middle">${label}</text>`
          : `<text x="${cx - radius - 16}" y="${cy + 8}" font-family="sans-serif" font-size="20" fill="#94a3b8" text-anchor="end">${label}</text>`;
      return `<circle cx="${cx}" cy="${cy}" r="${radius}" fill="#0b1220" stroke="#64748b" stroke-width="3"/>${text}`;
    })
    .join('');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
    <rect x="60" y="90" width="${w - 120}" height="${h - 180}" rx="48" fill="#1e293b"/>
    <rect x="100" y="130" width="${w - 200}" height="${h - 260}" rx="32" fill="#273449" stroke="#3b4a63" stroke-width="3"/>
    <text x="${px(22)}" y="${py(27)}" font-family="sans-serif" font-weight="700" font-size="52" fill="#f1f5f9" letter-spacing="5">QORVI VASK</text>
    <text x="${px(35.6)}" y="${py(45.5)}" font-family="sans-serif" font-size="24" fill="#94a3b8" letter-spacing="2">OUTPUTS</text>
    ${drawn}
    <rect x="${px(72)}" y="${py(40)}" width="${px(10)}" height="${py(8)}" rx="12" fill="#0f172a"/>
    <rect x="${px(72)}" y="${py(58)}" width="${px(10)}" height="${py(8)}" rx="12" fill="#0f172a"/>
  </svg>`;
}

/** The application's logo: a rounded square with the brand's mark. */
function appLogo() {
  const s = 627;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${s}" height="${s}" viewBox="0 0 100 100">
    <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#4f7aa8"/><stop offset="1" stop-color="#1f3b59"/></linearGradient></defs>
    <rect x="4" y="4" width="92" height="92" rx="22" fill="url(#g)"/>
    <circle cx="48" cy="48" r="24" fill="none" stroke="#f8fbff" stroke-width="9"/>
    <path d="M60 60 L76 76" stroke="#f8fbff" stroke-width="9" stroke-linecap="round"/>
  </svg>`;
}

/** @type {Array<[string, string]>} */
const pictures = [
  [
    'qorvi-dorn.png',
    controller({ w: 777, h: 506, label: 'QORVI DORN', body: '#3b5f86', accent: '#22c55e', outputs: 6 }),
  ],
  [
    'qorvi-brivo.png',
    controller({ w: 724, h: 543, label: 'QORVI BRIVO', body: '#5b3b86', accent: '#f59e0b', outputs: 4, speaker: true }),
  ],
  [
    'lumkin.png',
    controller({ w: 636, h: 618, label: 'LUMKIN', body: '#86603b', accent: '#f97316', outputs: 2, speaker: true }),
  ],
  [
    'qorvi-lumkin.png',
    controller({
      w: 1080,
      h: 776,
      label: 'QORVI LUMKIN',
      body: '#86603b',
      accent: '#f97316',
      outputs: 2,
      speaker: true,
    }),
  ],
  [
    'qorvi-dorn-old.png',
    controller({ w: 638, h: 416, label: 'QORVI DORN', body: '#475569', accent: '#94a3b8', outputs: 8 }),
  ],
  ['qorvi-vask-panel.png', frontPanel()],
  ['qorvi_app_logo.png', appLogo()],
];

const profile = await mkdtemp(join(tmpdir(), 'qorvi-draw-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await context.newPage();
  for (const [name, svg] of pictures) {
    const size = /width="(\d+)" height="(\d+)"/.exec(svg);
    if (!size) throw new Error(`${name}: the drawing has no size`);
    await page.setViewportSize({ width: Number(size[1]), height: Number(size[2]) });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.screenshot({ path: join(publicDir, name), omitBackground: true });
    console.log(`drew ${name}`);
  }
} finally {
  await context.close();
  await rm(profile, { recursive: true, force: true });
}
// The old picture also serves under the output controller's name, byte for byte.
await copyFile(join(publicDir, 'qorvi-dorn-old.png'), join(publicDir, 'qorvi-vask.png'));
