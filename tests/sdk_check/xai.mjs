// The xAI leg of the SDK check. xAI's official SDK is Python, so an independent gRPC peer stands in
// for it: @grpc/grpc-js with @grpc/proto-loader, loading the project's proto/ definitions.
//  - grpc-js calls every route of our xAI fake (support/xai_client_calls.hpp, script_sdk_routes,
//    served by sdk_fake_server) and checks what it decodes, a stream ending in RESOURCE_EXHAUSTED
//    included;
//  - a grpc-js server records what our client sends for each call of
//    tests/data/xai_client/requests.json (sdk_fake_server --xai-client), which the C++ test
//    (tests/zintra_clients/xai/chat_test.cpp) asserts too;
//  - the same server records what our LM invoker sends for each call of
//    tests/data/xai_lm/request_bodies.json (xai_lm_wire_client, named by XAI_LM_WIRE_CLIENT),
//    which tests/zintra_ridizirad/lm_invoker/xai/xai_invoke_test.cpp asserts too.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import * as grpc from '@grpc/grpc-js';
import * as protoLoader from '@grpc/proto-loader';

const PROTO_ROOT = fileURLToPath(new URL('../../proto', import.meta.url));
const FIXTURE = new URL('../data/xai_client/requests.json', import.meta.url);
const API_KEY = 'xai-wire-check-key';
const LM_FIXTURE = new URL('../data/xai_lm/request_bodies.json', import.meta.url);
const LM_API_KEY = 'xai-lm-wire-check-key';

const definition = protoLoader.loadSync(
  ['chat', 'image', 'models', 'files'].map((name) => `xai/api/v1/${name}.proto`),
  { includeDirs: [PROTO_ROOT], keepCase: true, longs: String, enums: String, bytes: String, defaults: false, oneofs: false },
);
const api = grpc.loadPackageDefinition(definition).xai_api;

function unary(client, method, request) {
  return new Promise((resolve, reject) => {
    client[method](request, new grpc.Metadata(), { deadline: Date.now() + 10000 }, (error, reply) => (error ? reject(error) : resolve(reply)));
  });
}

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const messages = [];
    stream.on('data', (m) => messages.push(m));
    stream.on('error', (error) => { error.messages = messages; reject(error); });
    stream.on('end', () => resolve(messages));
  });
}

function clients(port) {
  const target = `127.0.0.1:${port}`;
  const credentials = grpc.credentials.createInsecure();
  return {
    chat: new api.Chat(target, credentials),
    image: new api.Image(target, credentials),
    models: new api.Models(target, credentials),
    files: new api.Files(target, credentials),
  };
}

const checks = {
  'xai chat completion: outputs, tool calls, usage, citations': async (c) => {
    const reply = await unary(c.chat, 'GetCompletion', { model: 'grok-4', messages: [{ role: 'ROLE_USER', content: [{ text: 'Hi' }] }] });
    assert.equal(reply.id, 'resp-1');
    assert.deepEqual(reply.created, { seconds: String(Date.parse('2025-07-09T10:11:12Z') / 1000) });
    const [first, second] = reply.outputs;
    assert.equal(first.finish_reason, 'REASON_TOOL_CALLS');
    assert.equal(first.message.role, 'ROLE_ASSISTANT');
    assert.equal(first.message.content, 'Hello');
    assert.equal(first.message.reasoning_content, 'Thinking.');
    assert.equal(first.message.tool_calls[0].type, 'TOOL_CALL_TYPE_CLIENT_SIDE_TOOL');
    assert.deepEqual(JSON.parse(first.message.tool_calls[0].function.arguments), { city: 'Paris' });
    assert.equal(second.index, 1);
    assert.equal(second.message.role, 'ROLE_TOOL');
    assert.equal(second.message.tool_calls[0].type, 'TOOL_CALL_TYPE_CODE_EXECUTION_TOOL');
    assert.deepEqual(JSON.parse(second.message.content), { stdout: '2' });
    assert.equal(reply.usage.reasoning_tokens, 2);
    assert.equal(reply.usage.cached_prompt_text_tokens, 1);
    assert.deepEqual(reply.usage.server_side_tools_used, ['SERVER_SIDE_TOOL_CODE_EXECUTION']);
    assert.equal(reply.usage.cost_in_usd_ticks, '12345678901');
    assert.deepEqual(reply.citations, ['https://a.example', 'https://b.example']);
  },
  'xai chat stream: deltas, tool-call fragments, usage and citations last': async (c) => {
    const chunks = await readAll(c.chat.GetCompletionChunk({ model: 'grok-4' }));
    assert.equal(chunks.length, 3);
    assert.equal(chunks[0].outputs[0].delta.reasoning_content, 'Hm.');
    assert.equal(chunks.map((ch) => ch.outputs[0].delta.content ?? '').join(''), 'Hello');
    assert.equal(chunks[1].outputs[0].delta.tool_calls[0].function.arguments, '{"city"');
    assert.equal(chunks[2].outputs[0].finish_reason, 'REASON_STOP');
    assert.equal(chunks[2].usage.completion_tokens, 2);
    assert.deepEqual(chunks[2].citations, ['https://a.example']);
  },
  'xai chat stream: server-side tool calls and a code execution output': async (c) => {
    const chunks = await readAll(c.chat.GetCompletionChunk({ model: 'server-side-tools' }));
    assert.equal(chunks.length, 3);
    assert.equal(chunks[0].outputs[0].delta.tool_calls[0].type, 'TOOL_CALL_TYPE_WEB_SEARCH_TOOL');
    const tool = chunks[1].outputs[0];
    assert.equal(tool.index, 1);
    assert.equal(tool.delta.role, 'ROLE_TOOL');
    assert.deepEqual(JSON.parse(tool.delta.content), { stdout: '4', stderr: '' });
    assert.equal(tool.delta.tool_calls[0].type, 'TOOL_CALL_TYPE_CODE_EXECUTION_TOOL');
    assert.deepEqual(JSON.parse(tool.delta.tool_calls[0].function.arguments), { code: '2+2' });
    assert.equal(chunks[2].outputs[0].finish_reason, 'REASON_STOP');
    assert.equal(chunks[2].usage.reasoning_tokens, 5);
    assert.equal(chunks[2].usage.cached_prompt_text_tokens, 4);
  },
  'xai chat stream: RESOURCE_EXHAUSTED after the first chunk': async (c) => {
    await assert.rejects(readAll(c.chat.GetCompletionChunk({ model: 'rate-limited' })), (error) => {
      assert.equal(error.code, grpc.status.RESOURCE_EXHAUSTED);
      assert.equal(error.details, 'quota gone');
      assert.equal(error.messages.length, 1);
      return true;
    });
  },
  'xai image generation: base64, url and moderation': async (c) => {
    const reply = await unary(c.image, 'GenerateImage', { prompt: 'a cat', model: 'grok-2-image', format: 'IMG_FORMAT_BASE64' });
    assert.equal(reply.images[0].base64, 'data:image/jpeg;base64,/9j/AA==');
    assert.equal(reply.images[0].respect_moderation, true);
    assert.equal(reply.images[1].url, 'https://imgen.example/i.jpg');
    assert.equal(reply.images[1].respect_moderation ?? false, false);
    assert.equal(reply.usage.prompt_tokens, 7);
  },
  'xai models: language and image generation model': async (c) => {
    const model = await unary(c.models, 'GetLanguageModel', { name: 'grok-4' });
    assert.deepEqual(model.input_modalities, ['TEXT', 'IMAGE']);
    assert.equal(model.prompt_text_token_price, '20000');
    assert.equal(model.max_prompt_length, 256000);
    const image = await unary(c.models, 'GetImageGenerationModel', { name: 'grok-2-image' });
    assert.equal(image.image_price, '700');
  },
  'xai files: upload, list, get, content, delete': async (c) => {
    const uploaded = await new Promise((resolve, reject) => {
      const call = c.files.UploadFile((error, reply) => (error ? reject(error) : resolve(reply)));
      call.write({ init: { name: 'a.txt' } });
      call.write({ data: Buffer.from('hello ') });
      call.write({ data: Buffer.from('world') });
      call.end();
    });
    assert.deepEqual(uploaded, { id: 'file-1', filename: 'a.txt', size: '2', created_at: { seconds: '1735787045' } });
    const page = await unary(c.files, 'ListFiles', { limit: 10 });
    assert.equal(page.data[0].size, '11');
    assert.equal(page.pagination_token, 'page-2');
    const last = await unary(c.files, 'ListFiles', { pagination_token: page.pagination_token });
    assert.deepEqual(last, { data: [{ id: 'file-2', filename: 'b.pdf', size: '4200', created_at: { seconds: '1735862400', nanos: 250000000 } }] });
    assert.equal((await unary(c.files, 'RetrieveFile', { file_id: 'file-1' })).filename, 'a.txt');
    const pieces = await readAll(c.files.RetrieveFileContent({ file_id: 'file-1' }));
    assert.equal(pieces.map((p) => Buffer.from(p.data, 'base64').toString()).join(''), 'hello world');
    assert.deepEqual(await unary(c.files, 'DeleteFile', { file_id: 'file-1' }), { id: 'file-1', deleted: true });
  },
};

// A Timestamp as proto JSON writes it: RFC 3339, fractions in groups of three digits.
function rfc3339({ seconds, nanos = 0 }) {
  const base = new Date(Number(seconds) * 1000).toISOString().replace(/\.\d{3}Z$/, '');
  if (!nanos) return `${base}Z`;
  let fraction = String(nanos).padStart(9, '0');
  while (fraction.endsWith('000')) fraction = fraction.slice(0, -3);
  return `${base}.${fraction}Z`;
}

// The decoded request in the fixture's form (proto JSON with the API's field names).
function normalise(value, key) {
  if (Array.isArray(value)) return value.map((v) => normalise(v, key));
  if (value && typeof value === 'object') {
    if ((key === 'from_date' || key === 'to_date') && 'seconds' in value) return rfc3339(value);
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, normalise(v, k)]));
  }
  return value;
}

// A grpc-js server that records each call and answers with a small valid reply.
function recordingServer(log) {
  const server = new grpc.Server();
  const record = (method, call, requests) =>
    log.push({ method, authorization: call.metadata.get('authorization')[0], requests: requests.map((r) => normalise(r)) });
  const unaryHandler = (method, reply) => (call, callback) => { record(method, call, [call.request]); callback(null, reply); };
  const streamHandler = (method, messages) => (call) => {
    record(method, call, [call.request]);
    for (const m of messages) call.write(m);
    call.end();
  };
  server.addService(api.Chat.service, {
    // A JSON object: the LM invoker's call with a response schema reads it too.
    GetCompletion: unaryHandler('/xai_api.Chat/GetCompletion', { outputs: [{ message: { role: 'ROLE_ASSISTANT', content: '{}' } }] }),
    GetCompletionChunk: streamHandler('/xai_api.Chat/GetCompletionChunk', [{ outputs: [{ delta: { role: 'ROLE_ASSISTANT', content: '{}' } }] }]),
  });
  server.addService(api.Image.service, {
    GenerateImage: unaryHandler('/xai_api.Image/GenerateImage', { images: [{ base64: 'data:image/jpeg;base64,AA==', respect_moderation: true }] }),
  });
  server.addService(api.Models.service, {
    GetLanguageModel: unaryHandler('/xai_api.Models/GetLanguageModel', { name: 'grok-4' }),
    GetImageGenerationModel: unaryHandler('/xai_api.Models/GetImageGenerationModel', { name: 'grok-2-image' }),
  });
  server.addService(api.Files.service, {
    UploadFile: (call, callback) => {
      const requests = [];
      call.on('data', (m) => requests.push(m));
      call.on('end', () => { record('/xai_api.Files/UploadFile', call, requests); callback(null, { id: 'file-1' }); });
    },
    ListFiles: unaryHandler('/xai_api.Files/ListFiles', { data: [] }),
    RetrieveFile: unaryHandler('/xai_api.Files/RetrieveFile', { id: 'file-1' }),
    DeleteFile: unaryHandler('/xai_api.Files/DeleteFile', { id: 'file-1', deleted: true }),
    RetrieveFileContent: streamHandler('/xai_api.Files/RetrieveFileContent', [{ data: Buffer.from('hi') }]),
  });
  return new Promise((resolve, reject) => {
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (error, port) => (error ? reject(error) : resolve({ server, port })));
  });
}

function runClient(binary, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'inherit', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(`${binary} exited with ${code}: ${stderr}`));
    });
  });
}

// Runs our client against the recording server and compares what arrived with the fixture, call
// by call in the fixture's order.
async function replayAgainstRecorder(fixtureUrl, apiKey, run) {
  const log = [];
  const { server, port } = await recordingServer(log);
  try {
    await run(port);
  } finally {
    server.forceShutdown();
  }
  const fixture = JSON.parse(readFileSync(fixtureUrl, 'utf8'));
  const labels = Object.keys(fixture);
  assert.equal(log.length, labels.length);
  labels.forEach((label, i) => {
    assert.deepEqual(log[i], fixture[label], label);
    assert.equal(log[i].authorization, `Bearer ${apiKey}`);
  });
}

export async function runXaiLeg(ports, report, fakeServerBinary) {
  if (ports.xai === undefined) return;  // a build without the xAI layer
  const c = clients(ports.xai);
  for (const [label, check] of Object.entries(checks)) await report(`grpc  ${label}`, () => check(c));
  await report('grpc  xai requests of our client decoded by grpc-js', () =>
    replayAgainstRecorder(FIXTURE, API_KEY, (port) => runClient(fakeServerBinary, ['--xai-client', `127.0.0.1:${port}`])));
  const lmClient = process.env.XAI_LM_WIRE_CLIENT;
  if (lmClient) {
    await report('grpc  xai requests of our LM invoker decoded by grpc-js', () =>
      replayAgainstRecorder(LM_FIXTURE, LM_API_KEY, (port) => runClient(lmClient, [`127.0.0.1:${port}`])));
  }
  for (const client of Object.values(c)) client.close();
}
