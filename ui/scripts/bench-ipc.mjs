// @ts-check
// The cost of one call over the test host's HTTP channel, as a browser test
// pays it: 50 sequential calls of get_ble_protocol_info on one kept
// connection, after a few to warm up; prints the median, minimum and maximum.
// A measurement to run by hand, never a test.
//
//   node scripts/bench-ipc.mjs PATH/TO/qorvi-testhost [CALLS]

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { Agent, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [program, callsArg] = process.argv.slice(2);
if (!program) {
  console.error('usage: node scripts/bench-ipc.mjs PATH/TO/qorvi-testhost [CALLS]');
  process.exit(2);
}
const calls = Number(callsArg ?? 50);

const dataDir = await mkdtemp(join(tmpdir(), 'qorvi-bench-'));
const child = spawn(program, ['--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'inherit'] });
/** @type {URL} */
const address = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (/** @type {string} */ text) => {
    out += text;
    const line = out.split('\n').find((l) => /^http:\/\/127\.0\.0\.1:\d+\/\?token=/.test(l));
    if (line) resolve(new URL(line));
  });
  child.on('exit', (code) => reject(new Error(`the test host ended (${code}) before printing its address`)));
});
const token = address.searchParams.get('token') ?? '';
const agent = new Agent({ keepAlive: true, maxSockets: 1 });

/** One call; resolves with its duration in milliseconds. */
function timedCall() {
  const body = JSON.stringify({ cmd: 'get_ble_protocol_info', args: {} });
  const start = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: address.hostname,
        port: address.port,
        path: '/ipc',
        method: 'POST',
        agent,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      },
      (res) => {
        res.resume();
        res.on('end', () => {
          if (res.statusCode !== 200) reject(new Error(`answered ${res.statusCode}`));
          else resolve(Number(process.hrtime.bigint() - start) / 1e6);
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

try {
  for (let i = 0; i < 5; i++) await timedCall();
  /** @type {number[]} */
  const times = [];
  for (let i = 0; i < calls; i++) times.push(/** @type {number} */ (await timedCall()));
  times.sort((a, b) => a - b);
  const at = (/** @type {number} */ i) => times[i] ?? Number.NaN;
  const mid = Math.floor(times.length / 2);
  const median = times.length % 2 ? at(mid) : (at(mid - 1) + at(mid)) / 2;
  console.log(
    `${calls} calls of get_ble_protocol_info: median ${median.toFixed(2)} ms, ` +
      `min ${at(0).toFixed(2)} ms, max ${at(times.length - 1).toFixed(2)} ms`,
  );
} finally {
  agent.destroy();
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  await rm(dataDir, { recursive: true, force: true });
}
