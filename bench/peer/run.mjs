// The library's benchmarks beside the providers' official SDKs, in alternated rounds against the
// same loopback fakes (run by scripts/peer-bench.sh; not part of CI).
//
// Each benchmark program serves its fake alone with `--serve` (bench/child_fake.hpp; xai_call_bench
// its gRPC fake), which the SDK's round (bench/peer/sdk.mjs, a fresh Node process) calls; the
// library's round is the benchmark itself, filtered to one benchmark, with its own fake forked
// into a child process. Both count the client's process alone: wall time and CPU (every thread's)
// per unit. The rounds alternate which side goes first; a row's figure is the median of its
// per-round ratios (ours / SDK: below 1 the library is faster). The machine's load is printed with
// every round and over the whole run.
//   node bench/peer/run.mjs [build-dir] [rounds] [row...]     (default: build, 5, every row)
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../..', import.meta.url));
const [buildArg = 'build', roundsArg = '5', ...only] = process.argv.slice(2);
const build = buildArg.startsWith('/') ? buildArg : `${root}/${buildArg}`;
const rounds = Number(roundsArg);

// A benchmark's figures per unit: its time columns (the process's CPU beside real time), or for
// the realtime receive road its manual time (the client's CPU) and its wall counter.
const perUnit = (units) => (b) => ({ wall: b.real_time / units, cpu: b.cpu_time / units });
const realtime = (b) => ({ wall: b.wall_us_per_msg, cpu: b.real_time / 10_000 });

// [key, row, benchmark program, its benchmark, SDK case (bench/peer/sdk.mjs), SDK, reading, goal]
const rows = [
  ['responses', 'OpenAI Responses, a call (kept client)', 'openai_lm_bench', 'BM_InvokePersistent', 'openai-responses', 'openai-node'],
  ['responses-stream', 'OpenAI Responses, a streamed event (10,004 a call)', 'openai_lm_bench',
    'BM_StreamedInvokeKeptFromChildFake', 'openai-responses-stream', 'openai-node', perUnit(10_004)],
  ['em-100', 'OpenAI EM, 100 texts a call', 'em_call_bench', 'BM_OpenAIEmbed100Invoke', 'openai-em-100', 'openai-node'],
  ['em-10k', 'OpenAI EM, 10,000 texts a call', 'em_call_bench', 'BM_OpenAIEmbed10kInvoke', 'openai-em-10k', 'openai-node',
    perUnit(1), '≤ 0.33'],
  ['cohere', 'Cohere EM, 1 text a call', 'em_call_bench', 'BM_CohereEmbed1Invoke', 'cohere-em-1', 'cohere-ai'],
  ['voyage', 'Voyage EM, 1 text a call', 'em_call_bench', 'BM_VoyageEmbed1Invoke', 'voyage-em-1', 'voyageai'],
  ['bedrock', 'Bedrock Converse, a call (kept client)', 'bedrock_lm_bench', 'BM_InvokeKeptClient', 'bedrock-converse',
    '@aws-sdk/client-bedrock-runtime'],
  ['xai', 'xAI chat, a call, default lifecycle', 'xai_call_bench', 'BM_Invoke/kept:4', 'xai-client-per-call',
    '@grpc/grpc-js, a client per call', perUnit(1), '≤ 0.5'],
  ['xai-kept', 'xAI chat, a call, default lifecycle', 'xai_call_bench', 'BM_Invoke/kept:4', 'xai-kept-client',
    '@grpc/grpc-js, a kept client'],
  ['realtime', 'OpenAI realtime, a received audio delta', 'openai_realtime_bench', 'BM_ReceiveAudioDeltasToAnOutputStreamer/10000',
    'openai-realtime-receive', 'openai-node OpenAIRealtimeWS', realtime],
].map(([key, name, bench, ours, sdk, peer, read = perUnit(1), goal]) => ({ key, name, bench, ours, sdk, peer, read, goal }))
  .filter((row) => only.length === 0 || only.includes(row.key));
if (rows.length === 0) throw new Error(`no such row: ${only.join(' ')}`);

const load = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
const loads = [];

// The fake of `bench` served alone; its address is the first line it prints (a URL, or xAI's port).
async function serve(bench) {
  const child = spawn(`${build}/bench/${bench}`, ['--serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    new Promise((resolve) => lines.once('line', (line) => resolve([line]))),
    new Promise((_, reject) => child.once('exit', () => reject(new Error(`${bench} --serve ended`)))),
  ]);
  const address = /^\d+$/.test(first) ? `127.0.0.1:${first}` : first;
  // Its standard input's end stops it.
  return { address, stop: () => child.stdin.end() };
}

function ours(row) {
  const filter = `^${row.ours}(/|$)`;
  const out = execFileSync(`${build}/bench/${row.bench}`, [`--benchmark_filter=${filter}`, '--benchmark_format=json'],
    { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 26 });
  const [b] = JSON.parse(out).benchmarks;
  if (!b || b.error_occurred) throw new Error(`${row.ours}: ${b ? b.error_message : 'not run'}`);
  const unit = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
  return row.read({ ...b, real_time: b.real_time * unit, cpu_time: b.cpu_time * unit });
}

function sdk(row, address) {
  const out = execFileSync('node', [fileURLToPath(new URL('sdk.mjs', import.meta.url)), row.sdk, address],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fixed = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2));
// Microseconds, or milliseconds from 10 ms on.
const time = (us) => (us >= 1e4 ? `${fixed(us / 1e3)} ms` : `${fixed(us)} µs`);
const pairOf = (x) => `${time(x.wall)} / ${time(x.cpu)}`;

console.log(`${rounds} alternated rounds; ${readFileSync('/proc/loadavg', 'utf8').trim()} (load now)`);
const results = new Map(rows.map((row) => [row, []]));
for (const bench of [...new Set(rows.map((row) => row.bench))]) {
  const fake = await serve(bench);
  try {
    for (let round = 1; round <= rounds; ++round) {
      for (const row of rows.filter((r) => r.bench === bench)) {
        loads.push(load());
        // Odd rounds the SDK first, even rounds the library first.
        let mine;
        let theirs;
        if (round % 2) {
          theirs = sdk(row, fake.address);
          mine = ours(row);
        } else {
          mine = ours(row);
          theirs = sdk(row, fake.address);
        }
        results.get(row).push({ mine, theirs });
        console.log(`round ${round}, load ${loads.at(-1).toFixed(1)}, ${row.key} (wall / CPU): ours ${pairOf(mine)}, ` +
          `${row.peer} ${pairOf(theirs)}`);
      }
    }
  } finally {
    fake.stop();
  }
}

console.log(`\nload (1-minute average) ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)} ` +
  `over the run on ${execFileSync('nproc').toString().trim()} cores; medians of ${rounds} rounds\n`);
console.log('| row | SDK | ours, wall / CPU | SDK, wall / CPU | ours ÷ SDK, wall | ours ÷ SDK, CPU | goal |');
console.log('| --- | --- | --- | --- | --- | --- | --- |');
for (const [row, all] of results) {
  const m = (side) => pairOf({ wall: median(all.map((r) => r[side].wall)), cpu: median(all.map((r) => r[side].cpu)) });
  const ratio = (what) => median(all.map((r) => r.mine[what] / r.theirs[what])).toFixed(2);
  console.log(`| ${row.name} | ${row.peer} | ${m('mine')} | ${m('theirs')} | ${ratio('wall')}× | ${ratio('cpu')}× | ${row.goal ?? ''} |`);
}
