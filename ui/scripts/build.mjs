// @ts-check
// Builds the page: one script and one style sheet whose names carry a hash of
// their content, the page that names them and holds the shell's frame, and
// the pictures, into dist/ (or --outdir DIR). The folder is emptied first, so
// it holds exactly one build.
// --test-switches builds the page that browser tests drive: the build
// switches of src/constants/build-switches.ts turn on what this build keeps
// out of reach (every workspace tab).
//
//   node scripts/build.mjs [--outdir DIR] [--test-switches]

import * as esbuild from 'esbuild';
import { cp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');

/**
 * The markup of the shell's frame (src/screens/shell/ShellFrame.tsx), which
 * the page shows until its script has rendered the root.
 * @returns {Promise<string>}
 */
async function shellFrameMarkup() {
  const bundled = await esbuild.build({
    absWorkingDir: ui,
    stdin: {
      contents:
        "import { createElement } from 'react';" +
        "import { renderToStaticMarkup } from 'react-dom/server';" +
        "import { ShellFrame } from './src/screens/shell/ShellFrame';" +
        'export const markup = renderToStaticMarkup(createElement(ShellFrame));',
      resolveDir: ui,
      loader: 'ts',
    },
    bundle: true,
    format: 'cjs',
    platform: 'node',
    jsx: 'automatic',
    write: false,
    define: { 'process.env.NODE_ENV': '"production"' },
    logLevel: 'warning',
  });
  const [output] = bundled.outputFiles ?? [];
  if (!output) throw new Error('the shell frame was not bundled');
  const module = { exports: /** @type {{ markup?: string }} */ ({}) };
  new Function('module', 'exports', 'require', output.text)(module, module.exports, createRequire(import.meta.url));
  if (!module.exports.markup) throw new Error('the shell frame rendered nothing');
  return module.exports.markup;
}

/**
 * @param {string} outdir
 * @param {{ testSwitches?: boolean }} [options]
 */
export async function buildPage(outdir, options = {}) {
  await rm(outdir, { recursive: true, force: true });
  await mkdir(outdir, { recursive: true });

  const result = await esbuild.build({
    absWorkingDir: ui,
    entryPoints: { index: 'src/main.tsx' },
    outdir,
    entryNames: 'assets/[name]-[hash]',
    assetNames: 'assets/[name]-[hash]',
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: ['es2022'],
    jsx: 'automatic',
    minify: true,
    metafile: true,
    define: {
      'process.env.NODE_ENV': '"production"',
      QORVI_TEST_SWITCHES: options.testSwitches ? 'true' : 'false',
    },
    logLevel: 'warning',
  });

  // The entry's script and the style sheet gathered from its imports.
  const outputs = Object.entries(result.metafile.outputs);
  const entry = outputs.find(([, o]) => o.entryPoint === 'src/main.tsx');
  if (!entry || !entry[1].cssBundle) throw new Error('the build produced no script with a style sheet');
  const url = (/** @type {string} */ file) => '/' + relative(outdir, resolve(ui, file)).split('\\').join('/');

  const template = await readFile(join(ui, 'index.html'), 'utf8');
  const page = template
    .replace('{{script}}', url(entry[0]))
    .replace('{{style}}', url(entry[1].cssBundle))
    .replace('{{shell}}', await shellFrameMarkup());
  await writeFile(join(outdir, 'index.html'), page);
  await cp(join(ui, 'public'), outdir, { recursive: true });
  return { script: url(entry[0]), style: url(entry[1].cssBundle) };
}

const { values } = parseArgs({ options: { outdir: { type: 'string' }, 'test-switches': { type: 'boolean' } } });
const built = await buildPage(resolve(values.outdir ?? join(ui, 'dist')), { testSwitches: values['test-switches'] });
console.log(`built ${built.script} and ${built.style}`);
