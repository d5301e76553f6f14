// openai-node's OpenAIRealtimeWS receiving the audio deltas of bench/openai_realtime_bench's fake
// (its `--serve` mode), each delta decoded as the SDK's users decode it (Buffer.from(..., 'base64')):
// the peer of BM_ReceiveAudioDeltasToAnOutputStreamer. Prints the CPU and the wall time per message
// of each round, as `peer <round> cpu_us_per_msg=<x> wall_us_per_msg=<y>`.
//   node bench/openai_realtime_peer.mjs <base-url> [rounds]   (run by scripts/realtime-peer-bench.sh)
// Needs the SDKs of tests/sdk_check (npm ci there).
import { createRequire } from 'node:module';

// The SDKs are those of tests/sdk_check, resolved from there.
const require = createRequire(new URL('../tests/sdk_check/package.json', import.meta.url));
const { OpenAI } = require('openai');
const { OpenAIRealtimeWS } = require('openai/realtime/ws');

const MESSAGES = 10_000;
const PCM_BYTES = 4_800;
const [base, roundsText = '3'] = process.argv.slice(2);

async function round() {
  // The SDK makes every base URL but a ws: one wss: (an http: base too).
  const client = new OpenAI({ apiKey: 'sk-bench', baseURL: `${base.replace(/^http:/, 'ws:')}/v1`, maxRetries: 0 });
  const rt = new OpenAIRealtimeWS({ model: 'gpt-realtime' }, client);
  let handled = 0;
  let bytes = 0;
  let cpu;
  let wall;
  // Listening from the start: the fake sends as soon as the handshake is done.
  await new Promise((resolve, reject) => {
    rt.socket.once('error', reject);
    rt.socket.once('close', () => reject(new Error(`closed after ${handled} messages`)));
    rt.on('response.output_audio.delta', (event) => {
      if (handled === 0) {
        cpu = process.cpuUsage();
        wall = process.hrtime.bigint();
      }
      bytes += Buffer.from(event.delta, 'base64').length;
      if (++handled === MESSAGES) resolve();
    });
  });
  const used = process.cpuUsage(cpu);
  const elapsed = Number(process.hrtime.bigint() - wall) / 1e3;
  rt.close();
  if (bytes !== MESSAGES * PCM_BYTES) throw new Error('audio lost');
  // From the first message on: the first one's cost is left out, as in the C++ benchmark's clock
  // that starts after the handshake.
  return { cpu: (used.user + used.system) / (MESSAGES - 1), wall: elapsed / (MESSAGES - 1) };
}

for (let i = 1; i <= Number(roundsText); ++i) {
  const { cpu, wall } = await round();
  console.log(`peer ${i} cpu_us_per_msg=${cpu.toFixed(2)} wall_us_per_msg=${wall.toFixed(2)}`);
}
