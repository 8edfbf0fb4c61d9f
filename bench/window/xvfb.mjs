// @ts-check
// A virtual X display of its own for a window benchmark.

import { spawn } from 'node:child_process';

/**
 * Starts Xvfb on a free display (1920x1080, 24 bits); resolves with the
 * server's process and the display's name.
 * @returns {Promise<{ x: import('node:child_process').ChildProcess; display: string }>}
 */
export async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((ok, fail) => {
    let text = '';
    const fd = /** @type {import('node:stream').Readable} */ (x.stdio[3]);
    fd.setEncoding('utf8').on('data', (/** @type {string} */ d) => {
      text += d;
      if (text.includes('\n')) ok(':' + text.trim());
    });
    x.on('exit', () => fail(new Error('Xvfb ended')));
  });
  return { x, display: /** @type {string} */ (display) };
}
