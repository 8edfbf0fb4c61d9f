// @ts-check
// The cost of one call over the test host's HTTP channel, as a browser test
// pays it: 50 sequential calls of get_ble_protocol_info on one kept
// connection, after a few to warm up; prints the median, minimum and maximum,
// and beside them the same round trips to a bare loopback HTTP server that
// answers the same bytes at once, with the ratio of the medians.
// A measurement to run by hand, never a test.
//
//   node scripts/bench-ipc.mjs PATH/TO/qorvi-testhost [CALLS]

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { Agent, createServer, request } from 'node:http';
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

/**
 * One call; resolves with its duration in milliseconds and the answer.
 * @param {{hostname: string, port: string}} to
 * @returns {Promise<{ms: number, body: string}>}
 */
function timedCall(to) {
  const body = JSON.stringify({ cmd: 'get_ble_protocol_info', args: {} });
  const start = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: to.hostname,
        port: to.port,
        path: '/ipc',
        method: 'POST',
        agent,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      },
      (res) => {
        /** @type {Buffer[]} */
        const chunks = [];
        res.on('data', (/** @type {Buffer} */ c) => chunks.push(c));
        res.on('end', () => {
          if (res.statusCode !== 200) reject(new Error(`answered ${res.statusCode}`));
          else resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, body: Buffer.concat(chunks).toString() });
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

/**
 * The median, minimum and maximum of `calls` sequential calls after five.
 * @param {{hostname: string, port: string}} to
 */
async function measure(to) {
  for (let i = 0; i < 5; i++) await timedCall(to);
  /** @type {number[]} */
  const times = [];
  for (let i = 0; i < calls; i++) times.push((await timedCall(to)).ms);
  times.sort((a, b) => a - b);
  const at = (/** @type {number} */ i) => times[i] ?? Number.NaN;
  const mid = Math.floor(times.length / 2);
  return { median: times.length % 2 ? at(mid) : (at(mid - 1) + at(mid)) / 2, min: at(0), max: at(times.length - 1) };
}

/** @param {{median: number, min: number, max: number}} t */
const shown = (t) => `median ${t.median.toFixed(3)} ms, min ${t.min.toFixed(3)} ms, max ${t.max.toFixed(3)} ms`;

/** @type {import('node:http').Server | undefined} */
let bare;
try {
  const host = await measure(address);
  // The peer: a bare server on loopback answering the same bytes.
  const answer = (await timedCall(address)).body;
  bare = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(answer) });
      res.end(answer);
    });
  });
  const server = bare;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
  const peer = await measure({ hostname: '127.0.0.1', port: String(port) });
  console.log(`${calls} calls of get_ble_protocol_info (${answer.length} bytes):`);
  console.log(`  test host         ${shown(host)}`);
  console.log(`  bare loopback     ${shown(peer)}`);
  console.log(`  ratio of medians  ${(host.median / peer.median).toFixed(2)}x`);
} finally {
  agent.destroy();
  bare?.close();
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  await rm(dataDir, { recursive: true, force: true });
}
