// The interface's folders stand in declared layers, and an import may only
// point down the order or stay within its own layer:
//
//   bridge, constants, storage → stores → pure modules (show, devices, routes,
//   demo, interface-cloud, update, faults) → hooks → providers → screens (and their styles) →
//   the entry (main.tsx)
//
// so the bridge and the stores know nothing of the rules above them, hooks know
// no provider or screen, and providers know no screen. The show document's
// rules in show/ are pure: of the bridge they use the record vocabulary only.
// A screen reaches a device by one road, the route-aware operations of routes/
// (through hooks such as useDeviceOperations): the choice between Bluetooth,
// WiFi and the cloud is theirs, not the screen's. Type-only imports count like
// any other: a layer that names a higher layer's type depends on it.

import { readdirSync, readFileSync } from 'node:fs';
import { join, posix, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

import { describe, expect, it } from 'vitest';

const LAYERS: readonly (readonly string[])[] = [
  ['bridge', 'constants', 'storage'],
  ['stores'],
  ['show', 'devices', 'routes', 'demo', 'interface-cloud', 'update', 'faults'],
  ['hooks'],
  ['providers'],
  ['screens', 'styles'],
  ['main'],
];

/** What show/ may take from the bridge: the shapes of records, nothing that talks to the back end. */
const SHOW_BRIDGE_VOCABULARY = new Set(['bridge/json', 'bridge/types', 'bridge/show-records']);

/** The layer of a path relative to src/ (posix), or null for a folder with no declared layer. */
function layerOf(path: string): number | null {
  const top = (path.split('/')[0] ?? '').replace(/\.tsx?$/, '');
  const index = LAYERS.findIndex((layer) => layer.includes(top));
  return index < 0 ? null : index;
}

/** Every module a source text imports or re-exports, static, side-effect, dynamic or type-only. */
function importedModules(text: string): string[] {
  const found: string[] = [];
  const forms = [
    /^\s*(?:import|export)\b[^;'"]*?\bfrom\s*['"]([^'"]+)['"]/gm,
    /^\s*import\s*['"]([^'"]+)['"]/gm,
    /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const form of forms) for (const m of text.matchAll(form)) if (m[1]) found.push(m[1]);
  return found;
}

/**
 * Why an import in `file` (relative to src/, posix) of `specifier` breaks the
 * order, or null when it keeps it. Packages are outside the order.
 */
function layerFault(file: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const target = posix.normalize(posix.join(posix.dirname(file), specifier)).replace(/\.(tsx?|css)$/, '');
  if (target.startsWith('..')) return `${file} imports ${specifier}, outside src/`;
  const from = layerOf(file);
  const to = layerOf(target);
  if (from === null) return `${file} sits in a folder with no declared layer`;
  if (to === null) return `${file} imports ${specifier}, a folder with no declared layer`;
  if (to > from) return `${file} imports ${specifier} from a higher layer`;
  if (file.startsWith('show/') && target.startsWith('bridge/') && !SHOW_BRIDGE_VOCABULARY.has(target)) {
    return `${file} imports ${specifier}: the show rules take only record shapes from the bridge`;
  }
  return null;
}

const SRC = fileURLToPath(new URL('../../src', import.meta.url));

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sourceFiles(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

describe('the import order of the interface', () => {
  it.each([
    // Down the order, within a layer, packages and the entry: kept.
    { file: 'screens/shell/AppRoot.tsx', spec: '../../hooks/useDeviceOperations', fault: false },
    { file: 'hooks/useShowTransfer.ts', spec: '../routes/show-transfer', fault: false },
    { file: 'devices/lan-load.ts', spec: '../routes/errors', fault: false },
    { file: 'routes/index.ts', spec: '../demo/simulator', fault: false },
    { file: 'stores/index.ts', spec: './routes', fault: false },
    { file: 'stores/ble-store.ts', spec: '../bridge/builtin-records', fault: false },
    { file: 'bridge/device-replies.ts', spec: '../storage/local', fault: false },
    { file: 'show/model.ts', spec: '../bridge/show-records', fault: false },
    { file: 'hooks/useShowEditor.ts', spec: 'react', fault: false },
    { file: 'main.tsx', spec: './styles/index.css', fault: false },
    { file: 'faults/index.ts', spec: '../routes', fault: false },
    { file: 'hooks/useLanStatusListener.ts', spec: '../faults', fault: false },
    // Up the order: refused, type-only or not.
    { file: 'stores/device-data-store.ts', spec: '../show/model', fault: true },
    { file: 'bridge/json.ts', spec: '../stores', fault: true },
    { file: 'storage/local.ts', spec: '../devices/controller-file', fault: true },
    { file: 'routes/index.ts', spec: '../hooks/useShowEditor', fault: true },
    { file: 'hooks/useBleLifecycle.ts', spec: '../providers/ShowEditorProvider', fault: true },
    { file: 'hooks/useLanLoadGate.ts', spec: '../screens/shell/navigation', fault: true },
    { file: 'providers/AppProviders.tsx', spec: '../screens/shell/AppRoot', fault: true },
    { file: 'screens/shell/AppRoot.tsx', spec: '../../main', fault: true },
    { file: 'faults/store.ts', spec: '../hooks/useShowEditor', fault: true },
    // The pure show rules calling the back end: refused.
    { file: 'show/library.ts', spec: '../bridge/invoke', fault: true },
    { file: 'show/transfer.ts', spec: '../bridge/bridge', fault: true },
    // A folder the order does not declare, either side: refused.
    { file: 'widgets/Panel.tsx', spec: '../bridge/types', fault: true },
    { file: 'hooks/usePanel.ts', spec: '../widgets/panel', fault: true },
    { file: 'stores/index.ts', spec: '../../tests/unit/fake-host', fault: true },
  ])('$file importing $spec: refused $fault', ({ file, spec, fault }) => {
    expect(layerFault(file, spec) !== null).toBe(fault);
  });

  it('reads every form of import line', () => {
    const text = [
      "import { a } from '../stores/a';",
      'import {',
      '  b,',
      '  type C,',
      "} from '../show/b';",
      "import type { D } from '../hooks/d';",
      "export * from './e';",
      "export { f, type G } from '../routes/f';",
      "import '../styles/index.css';",
      "type H = import('../providers/h').H;",
      "const i = await import('../screens/i');",
      "const text = 'import nothing from here';",
    ].join('\n');
    expect(importedModules(text)).toEqual([
      '../stores/a',
      '../show/b',
      '../hooks/d',
      './e',
      '../routes/f',
      '../styles/index.css',
      '../providers/h',
      '../screens/i',
    ]);
  });

  it('holds for every import of ui/src', () => {
    const files = sourceFiles(SRC);
    expect(files.length).toBeGreaterThan(50);
    const faults = files.flatMap((path) => {
      const file = relative(SRC, path).split(sep).join('/');
      return importedModules(readFileSync(path, 'utf8'))
        .map((spec) => layerFault(file, spec))
        .filter((fault): fault is string => fault !== null);
    });
    expect(faults).toEqual([]);
  });
});
