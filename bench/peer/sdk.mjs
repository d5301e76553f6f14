// One measured round of a provider's official SDK against a benchmark's fake in `--serve` mode:
// the peer of one of the library's benchmarks (the rows of bench/peer/run.mjs, which runs this).
// Prints one JSON line: {"wall": <us>, "cpu": <us>} per unit (a call, a streamed event, a message),
// the CPU the process's (every thread's, as the benchmarks' process CPU).
//   node bench/peer/sdk.mjs <case> <fake's base URL or host:port>
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';
import { OpenAIRealtimeWS } from 'openai/realtime/ws';
import { BedrockRuntimeClient, ConverseCommand } from '@aws-sdk/client-bedrock-runtime';
import { NodeHttpHandler } from '@smithy/node-http-handler';
import * as grpc from '@grpc/grpc-js';
import * as protoLoader from '@grpc/proto-loader';
import { CohereClientV2 } from 'cohere-ai';
import { VoyageAIClient } from 'voyageai';

const [name, base] = process.argv.slice(2);
// The AWS SDK's notice that its later releases need Node 22, on every run.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = 'true';

function assert(condition, what) {
  if (!condition) throw new Error(`${name}: ${what}`);
}

// `calls` calls after `warmup` unmeasured ones (the JIT's and the connection's), each checked by
// `call` itself; the figures per unit, `units` a call.
async function perCall(call, { warmup, calls, units = 1 }) {
  for (let i = 0; i < warmup; ++i) await call();
  const cpu = process.cpuUsage();
  const wall = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) await call();
  const used = process.cpuUsage(cpu);
  const elapsed = Number(process.hrtime.bigint() - wall) / 1e3;
  return { wall: elapsed / (calls * units), cpu: (used.user + used.system) / (calls * units) };
}

// The texts the library's EM benchmarks send.
const texts = (count) => Array.from({ length: count }, (_, i) => `input text number ${i}`);

// The OpenAI Responses request the library's invoker sends (openai_lm_bench).
function responses(path, check, options) {
  const client = new OpenAI({ apiKey: 'sk-bench', baseURL: `${base}${path}`, maxRetries: 0 });
  const request = { model: 'gpt-4.1-mini', input: [{ role: 'user', content: [{ type: 'input_text', text: check.prompt }] }] };
  return perCall(() => check.call(client, request), options);
}

function openaiEmbed(count, options) {
  const client = new OpenAI({ apiKey: 'sk-bench', baseURL: `${base}/v1`, maxRetries: 0 });
  const input = texts(count);
  // The SDK asks for base64 and decodes it to numbers, as the library's invoker does.
  return perCall(async () => {
    const reply = await client.embeddings.create({ model: 'text-embedding-3-small', input });
    assert(reply.data.length === count && reply.data[count - 1].embedding.length === 1536, 'wrong vectors');
  }, options);
}

// xAI's SDK is Python; grpc-js on the project's proto/ stands in for it, as in the SDK check.
function xaiChat() {
  const definition = protoLoader.loadSync('xai/api/v1/chat.proto', {
    includeDirs: [fileURLToPath(new URL('../../proto', import.meta.url))],
    keepCase: true, longs: String, enums: String, defaults: false, oneofs: false,
  });
  return grpc.loadPackageDefinition(definition).xai_api.Chat;
}

function xaiCall(client) {
  const metadata = new grpc.Metadata();
  metadata.set('authorization', 'Bearer xai-bench-key');
  const request = { model: 'grok-4', messages: [{ role: 'ROLE_USER', content: [{ text: 'Hi' }] }] };
  return new Promise((resolve, reject) => {
    client.GetCompletion(request, metadata, { deadline: Date.now() + 30_000 }, (error, reply) => {
      if (error) return reject(error);
      assert(reply.outputs[0].message.content === 'Hello there.', 'wrong reply');
      resolve();
    });
  });
}

// openai-node's OpenAIRealtimeWS receiving bench/openai_realtime_bench's 10,000 audio deltas, each
// decoded as the SDK's users decode it (Buffer.from(..., 'base64')); the figures from the first
// message on, as the C++ benchmark's clock starts after the handshake.
async function realtimeReceive() {
  const MESSAGES = 10_000;
  const PCM_BYTES = 4_800;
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
  assert(bytes === MESSAGES * PCM_BYTES, 'audio lost');
  return { wall: elapsed / (MESSAGES - 1), cpu: (used.user + used.system) / (MESSAGES - 1) };
}

const cases = {
  'openai-responses': () => responses('/small/v1', {
    prompt: 'What is the capital of France?',
    call: async (client, request) => assert((await client.responses.create(request)).output_text === 'Paris.', 'wrong output'),
  }, { warmup: 200, calls: 2000 }),
  'openai-responses-stream': () => responses('/stream/v1', {
    prompt: 'Tell me a story.',
    call: async (client, request) => {
      const stream = await client.responses.create({ ...request, stream: true });
      let events = 0;
      for await (const event of stream) events += event.type ? 1 : 0;
      assert(events === 10_004, `${events} events`);
    },
  }, { warmup: 3, calls: 20, units: 10_004 }),
  'openai-em-100': () => openaiEmbed(100, { warmup: 20, calls: 200 }),
  'openai-em-10k': () => openaiEmbed(10_000, { warmup: 1, calls: 3 }),
  'cohere-em-1': () => {
    const client = new CohereClientV2({ token: 'co-bench', environment: base, maxRetries: 0 });
    const request = { texts: texts(1), images: [], model: 'embed-v4.0', inputType: 'search_document', truncate: 'END' };
    return perCall(async () => {
      const reply = await client.embed(request);
      assert(reply.embeddings.float[0].length === 1536, 'wrong vector');
    }, { warmup: 200, calls: 2000 });
  },
  'voyage-em-1': () => {
    const client = new VoyageAIClient({ apiKey: 'pa-bench', environment: base, maxRetries: 0 });
    const request = { input: texts(1), model: 'voyage-4-lite', inputType: 'query' };
    return perCall(async () => {
      const reply = await client.embed(request);
      assert(reply.data[0].embedding.length === 1024, 'wrong vector');
    }, { warmup: 200, calls: 2000 });
  },
  'bedrock-converse': () => {
    // The keys the fake verifies the SigV4 signature with (tests/support/bedrock_fake.hpp). HTTP/1.1
    // with kept connections, as the library's client (the SDK's default for this client is HTTP/2).
    const client = new BedrockRuntimeClient({
      region: 'us-east-1', endpoint: base, maxAttempts: 1, requestHandler: new NodeHttpHandler(),
      credentials: { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' },
    });
    const command = () => new ConverseCommand({
      modelId: 'anthropic.claude-3-haiku-20240307-v1:0', messages: [{ role: 'user', content: [{ text: 'Hi' }] }],
    });
    return perCall(async () => {
      const reply = await client.send(command());
      assert(reply.output.message.content[0].text === 'Hello from the fake.', 'wrong output');
    }, { warmup: 200, calls: 2000 });
  },
  // A client per call, closed after it: what the library's default lifecycle does.
  'xai-client-per-call': () => {
    const Chat = xaiChat();
    return perCall(async () => {
      const client = new Chat(base, grpc.credentials.createInsecure());
      await xaiCall(client);
      client.close();
    }, { warmup: 100, calls: 1000 });
  },
  'xai-kept-client': () => {
    const client = new (xaiChat())(base, grpc.credentials.createInsecure());
    return perCall(() => xaiCall(client), { warmup: 100, calls: 1000 });
  },
  'openai-realtime-receive': realtimeReceive,
};

assert(cases[name], 'no such case');
console.log(JSON.stringify(await cases[name]()));
process.exit(0);
