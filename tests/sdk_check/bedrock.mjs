// The Bedrock leg of the SDK check: the official AWS SDK for JavaScript v3 clients
// (@aws-sdk/client-bedrock-runtime, @aws-sdk/client-bedrock, on NodeHttpHandler) against the
// Bedrock fake (tests/support/bedrock_fake.hpp), which recomputes every SigV4 signature: the SDK
// must be accepted and must parse each reply. What the SDK sends is recorded in
// tests/data/bedrock_client/sdk_requests.json, whose signatures the C++ signer must reproduce
// (tests/zintra_clients/aws/). Recordings are made reproducible: a fixed clock while a call is
// made, and the host (the fake's port changes), the invocation id and the user agents
// (machine-dependent) pinned before signing.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { matchFixture } from './leg.mjs';
import { NodeHttpHandler } from '@smithy/node-http-handler';
import {
  BedrockRuntimeClient, ConverseCommand, ConverseStreamCommand, InvokeModelCommand, ThrottlingException, ValidationException,
} from '@aws-sdk/client-bedrock-runtime';
import { BedrockClient, GetInferenceProfileCommand } from '@aws-sdk/client-bedrock';

const FIXTURE = new URL('../data/bedrock_client/sdk_requests.json', import.meta.url);
export const KEY_ID = 'AKIDEXAMPLE';
export const SECRET = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY';
export const MODEL = 'anthropic.claude-3-haiku-20240307-v1:0';
export const PROFILE_ARN = 'arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/abc123';
const FIXED_NOW = Date.parse('2024-05-01T12:00:00Z');
export const COHERE_MODEL = 'cohere.embed-english-v3';
export const TITAN_MODEL = 'amazon.titan-embed-text-v2:0';
export const MARENGO_MODEL = 'us.twelvelabs.marengo-embed-2-7-v1:0';
export const COHERE_PROFILE_ARN = 'arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/cohere1';
export const MESSAGES = [{ role: 'user', content: [{ text: 'hi' }] }];

function describe(request) {
  const headers = Object.fromEntries(Object.entries(request.headers).map(([k, v]) => [k.toLowerCase(), String(v)])
    .sort(([a], [b]) => (a < b ? -1 : 1)));
  const body = request.body === undefined || request.body === null ? '' : typeof request.body === 'string'
    ? request.body : Buffer.from(request.body).toString('utf8');
  const query = Object.entries(request.query ?? {}).map(([k, v]) => [k, String(v)]);
  return { method: request.method, path: request.path, query, headers, body };
}

// A client whose requests stay on 127.0.0.1 and are recorded, signed, into `log`.
export function bedrockClients(base, { log = [], pinHost = false } = {}) {
  const common = {
    region: 'us-east-1', endpoint: base, maxAttempts: 1, requestHandler: new NodeHttpHandler(),
    credentials: { accessKeyId: KEY_ID, secretAccessKey: SECRET },
  };
  const runtime = new BedrockRuntimeClient(common);
  const control = new BedrockClient(common);
  for (const client of [runtime, control]) {
    client.middlewareStack.addRelativeTo((next) => async (args) => {
      const r = args.request;
      if (r.hostname !== '127.0.0.1') throw new Error(`refused a request to ${r.hostname}: checks stay on 127.0.0.1`);
      // The signed host without the fake's ephemeral port, so the recorded signatures stay put.
      // (Plain HTTP only: over TLS, Node checks the certificate against the Host header.)
      if (pinHost) r.headers.host = 'bedrock-runtime.us-east-1.amazonaws.com';
      r.headers['amz-sdk-invocation-id'] = '00000000-0000-4000-8000-000000000000';
      r.headers['x-amz-user-agent'] = 'aws-sdk-js/3 sdk-check';
      r.headers['user-agent'] = 'aws-sdk-js/3 sdk-check';
      return next(args);
    }, { relation: 'before', toMiddleware: 'httpSigningMiddleware', name: 'sdkCheckPin' });
    client.middlewareStack.add((next) => async (args) => {
      log.push(describe(args.request));
      return next(args);
    }, { step: 'deserialize', priority: 'high', name: 'sdkCheckRecord' });
  }
  return { runtime, control, log };
}

async function atFixedTime(call) {
  const realNow = Date.now;
  Date.now = () => FIXED_NOW;
  try {
    return await call();
  } finally {
    Date.now = realNow;
  }
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error('expected a rejection');
}

async function streamed(runtime, modelId, events) {
  const out = await runtime.send(new ConverseStreamCommand({ modelId, messages: MESSAGES }));
  for await (const event of out.stream) events.push(event);
  return out;
}

const checks = {
  async 'bedrock converse stream: text, tool use, usage with cache counts'({ runtime }) {
    const events = [];
    await streamed(runtime, MODEL, events);
    assert.deepEqual(events.map((e) => Object.keys(e)[0]), [
      'messageStart', 'contentBlockDelta', 'contentBlockDelta', 'contentBlockStop', 'contentBlockStart',
      'contentBlockDelta', 'contentBlockDelta', 'contentBlockStop', 'messageStop', 'metadata']);
    const text = events.filter((e) => e.contentBlockDelta?.delta?.text).map((e) => e.contentBlockDelta.delta.text).join('');
    assert.equal(text, 'Hello, streamed world.');
    assert.deepEqual(events[4].contentBlockStart, { contentBlockIndex: 1, start: { toolUse: { toolUseId: 'tooluse_1', name: 'get_weather' } } });
    const input = events.filter((e) => e.contentBlockDelta?.delta?.toolUse).map((e) => e.contentBlockDelta.delta.toolUse.input).join('');
    assert.deepEqual(JSON.parse(input), { city: 'Paris' });
    assert.equal(events[8].messageStop.stopReason, 'tool_use');
    const usage = events[9].metadata.usage;
    assert.deepEqual([usage.inputTokens, usage.outputTokens, usage.totalTokens, usage.cacheReadInputTokens, usage.cacheWriteInputTokens],
      [30, 12, 42, 20, 5]);
    assert.equal(events[9].metadata.metrics.latencyMs, 321);
  },
  async 'bedrock converse stream: 429 before the stream is ThrottlingException'({ runtime }) {
    const error = await rejection(streamed(runtime, 'throttled', []));
    assert.ok(error instanceof ThrottlingException, `got ${error?.name}: ${error?.message}`);
    assert.equal(error.$metadata.httpStatusCode, 429);
  },
  async 'bedrock converse stream: 400 before the stream is ValidationException'({ runtime }) {
    const error = await rejection(streamed(runtime, 'invalid-model', []));
    assert.ok(error instanceof ValidationException, `got ${error?.name}: ${error?.message}`);
    assert.equal(error.message, 'The provided model identifier is invalid.');
  },
  async 'bedrock converse stream: a throttling exception after three events'({ runtime }) {
    const events = [];
    const error = await rejection(streamed(runtime, 'stream-throttled', events));
    assert.equal(events.length, 3);
    assert.ok(error instanceof ThrottlingException, `got ${error?.name}: ${error?.message}`);
    assert.equal(error.message, 'Too many tokens, please wait before trying again.');
  },
  async 'bedrock converse stream: an unmodelled error frame after three events'({ runtime }) {
    const events = [];
    const error = await rejection(streamed(runtime, 'stream-error-frame', events));
    assert.equal(events.length, 3);
    assert.equal(error?.name, 'InternalFailure');
    assert.equal(error.message, 'The request processing has failed.');
  },
  async 'bedrock converse stream: a body cut inside a frame fails after the whole frames'({ runtime }) {
    const events = [];
    const error = await rejection(streamed(runtime, 'stream-cut', events));
    assert.equal(events.length, 3);
    assert.ok(error instanceof Error);
  },
  async 'bedrock converse and converse stream: every shape the invoker reads'({ runtime }) {
    const events = [];
    await streamed(runtime, 'shapes', events);
    assert.deepEqual(events[1].contentBlockStart, { contentBlockIndex: 0, start: { toolResult: { toolUseId: 'tooluse_0' } } });
    assert.equal(events[3].contentBlockDelta.delta.text, '');
    const text = events.filter((e) => e.contentBlockDelta?.delta?.text).map((e) => e.contentBlockDelta.delta.text).join('');
    assert.equal(text, 'Checking both.');
    assert.deepEqual(events[11].contentBlockStart.start.toolUse, { toolUseId: 'tooluse_2', name: 'get_time' });
    const metadata = events.filter((e) => e.metadata).map((e) => e.metadata.usage.inputTokens);
    assert.deepEqual(metadata, [3, 20]);
    const out = await runtime.send(new ConverseCommand({ modelId: 'shapes', messages: MESSAGES }));
    assert.deepEqual(out.output.message.content, [
      { text: 'Checking both.' },
      { toolUse: { toolUseId: 'tooluse_1', name: 'get_weather', input: { city: 'Paris' } } },
      { toolUse: { toolUseId: 'tooluse_2', name: 'get_time', input: {} } },
    ]);
    assert.equal(out.stopReason, 'tool_use');
    assert.deepEqual([out.usage.inputTokens, out.usage.cacheReadInputTokens, out.usage.cacheWriteInputTokens], [20, 10, 5]);
  },
  async 'bedrock converse refuses a format outside the enums with ValidationException'({ runtime }) {
    const messages = [{ role: 'user', content: [{ image: { format: 'jpg', source: { bytes: new Uint8Array([0xff, 0xd8]) } } }] }];
    const error = await rejection(runtime.send(new ConverseCommand({ modelId: MODEL, messages })));
    assert.ok(error instanceof ValidationException, `got ${error?.name}: ${error?.message}`);
  },
  async 'bedrock converse is signed as the fake expects and parses'({ runtime }) {
    const out = await runtime.send(new ConverseCommand({ modelId: MODEL, messages: MESSAGES, inferenceConfig: { maxTokens: 10 } }));
    assert.equal(out.output.message.content[0].text, 'Hello from the fake.');
    assert.equal(out.stopReason, 'end_turn');
    assert.deepEqual([out.usage.inputTokens, out.usage.outputTokens, out.usage.totalTokens], [12, 5, 17]);
    assert.equal(out.$metadata.httpStatusCode, 200);
  },
  async 'bedrock invoke model with a profile ARN'({ runtime }) {
    const out = await runtime.send(new InvokeModelCommand({
      modelId: PROFILE_ARN, contentType: 'application/json', accept: '*/*', body: '{"inputText": "hi"}',
    }));
    assert.equal(Buffer.from(out.body).toString('utf8'), '{"outputText":"echo:19"}');
    assert.equal(out.contentType, 'application/json');
  },
  async 'bedrock get inference profile'({ control }) {
    const out = await control.send(new GetInferenceProfileCommand({ inferenceProfileIdentifier: 'abc123' }));
    assert.equal(out.inferenceProfileArn, PROFILE_ARN);
    assert.equal(out.models[0].modelArn, 'arn:aws:bedrock:us-east-1::foundation-model/anthropic.claude-3-haiku-20240307-v1:0');
  },
  async 'bedrock invoke model: Cohere, Titan and Marengo embedding answers'({ runtime }) {
    const call = async (modelId, body) => {
      const out = await runtime.send(new InvokeModelCommand({ modelId, contentType: 'application/json', accept: '*/*', body }));
      assert.equal(out.contentType, 'application/json');
      return JSON.parse(Buffer.from(out.body).toString('utf8'));
    };
    const cohere = await call(COHERE_MODEL, '{"texts": ["a", "bc"], "input_type": "search_document"}');
    assert.equal(cohere.response_type, 'embeddings_floats');
    assert.deepEqual(cohere.texts, ['a', 'bc']);
    assert.equal(cohere.embeddings.length, 2);
    assert.ok(cohere.embeddings.every((v) => v.length === 3 && v.every(Number.isFinite)));
    const byType = await call(COHERE_MODEL, '{"texts": ["a"], "input_type": "search_query", "embedding_types": ["float", "int8"]}');
    assert.equal(byType.response_type, 'embeddings_by_type');
    assert.deepEqual(Object.keys(byType.embeddings), ['float', 'int8']);
    assert.ok(byType.embeddings.int8[0].every(Number.isInteger));
    const titan = await call(TITAN_MODEL, '{"inputText": "a", "dimensions": 256}');
    assert.equal(titan.embedding.length, 3);
    assert.deepEqual(titan.embeddingsByType.float, titan.embedding);
    assert.equal(typeof titan.inputTextTokenCount, 'number');
    const marengoText = await call(MARENGO_MODEL, '{"inputType": "text", "inputText": "a"}');
    assert.equal(marengoText.data[0].embedding.length, 3);
    const marengoImage = await call(MARENGO_MODEL, '{"inputType": "image", "mediaSource": {"base64String": "iVBORw0K"}}');
    assert.equal(marengoImage.data[0].embedding.length, 3);
    const refused = await rejection(call(TITAN_MODEL, '{"inputText": "refuse me"}'));
    assert.ok(refused instanceof ValidationException, `got ${refused?.name}: ${refused?.message}`);
    const throttled = await rejection(call('amazon.titan-embed-throttled', '{"inputText": "a"}'));
    assert.ok(throttled instanceof ThrottlingException, `got ${throttled?.name}: ${throttled?.message}`);
    assert.equal(throttled.$metadata.httpStatusCode, 429);
  },
  async 'bedrock get inference profile by ARN'({ control }) {
    const out = await control.send(new GetInferenceProfileCommand({ inferenceProfileIdentifier: COHERE_PROFILE_ARN }));
    assert.equal(out.inferenceProfileArn, COHERE_PROFILE_ARN);
    assert.equal(out.models[0].modelArn, 'arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3');
  },
  async 'bedrock 429 is ThrottlingException'({ runtime }) {
    const error = await rejection(runtime.send(new ConverseCommand({ modelId: 'throttled', messages: MESSAGES })));
    assert.ok(error instanceof ThrottlingException, `got ${error?.name}: ${error?.message}`);
    assert.equal(error.$metadata.httpStatusCode, 429);
    assert.equal(error.message, 'Too many requests, please wait before trying again.');
  },
};

// The calls of the parity fixture, by label.
function parityCalls({ runtime, control }) {
  return [
    ['converse', () => runtime.send(new ConverseCommand({
      modelId: MODEL, messages: MESSAGES, system: [{ text: 'Be brief.' }], inferenceConfig: { maxTokens: 10, temperature: 0.5 },
    }))],
    ['converse_stream', async () => {
      const out = await runtime.send(new ConverseStreamCommand({ modelId: MODEL, messages: MESSAGES, inferenceConfig: { maxTokens: 10 } }));
      for await (const _ of out.stream);
    }],
    ['invoke_model (profile ARN)', () => runtime.send(new InvokeModelCommand({
      modelId: PROFILE_ARN, contentType: 'application/json', accept: '*/*', body: '{"inputText": "hi"}',
    }))],
    ['get_inference_profile', () => control.send(new GetInferenceProfileCommand({ inferenceProfileIdentifier: 'abc123' }))],
  ];
}

// The bodies the Bedrock invoker sends (committed by the C++ invoker tests,
// tests/zintra_ridizirad/lm_invoker/bedrock/): each given to ConverseCommand or
// ConverseStreamCommand as its input (base64 "bytes" as Uint8Array, as a caller of the SDK holds
// them) must leave the SDK as the same JSON to the same path.
const INVOKER_BODIES = new URL('../data/bedrock_lm/request_bodies.json', import.meta.url);

function withByteArrays(body) {
  const copy = structuredClone(body);
  for (const message of copy.messages ?? []) {
    for (const block of message.content ?? []) {
      for (const kind of ['image', 'video', 'document']) {
        if (block[kind]?.source?.bytes !== undefined) block[kind].source.bytes = new Uint8Array(Buffer.from(block[kind].source.bytes, 'base64'));
      }
    }
  }
  return copy;
}

async function checkInvokerBodies(base) {
  const bodies = JSON.parse(readFileSync(INVOKER_BODIES, 'utf8'));
  const c = bedrockClients(base);
  for (const [label, { path, body }] of Object.entries(bodies)) {
    const [, encoded, operation] = path.match(/^\/model\/([^/]+)\/(converse|converse-stream)$/);
    const input = { modelId: decodeURIComponent(encoded), ...withByteArrays(body) };
    c.log.length = 0;
    if (operation === 'converse') {
      const out = await c.runtime.send(new ConverseCommand(input));
      assert.equal(typeof out.stopReason, 'string', label);
    } else {
      const out = await c.runtime.send(new ConverseStreamCommand(input));
      for await (const _ of out.stream);
    }
    assert.equal(c.log.length, 1, label);
    assert.equal(c.log[0].path, path, label);
    assert.deepEqual(JSON.parse(c.log[0].body), body, label);
  }
}

// The bodies the Bedrock EM invoker sends (committed by the C++ invoker tests,
// tests/zintra_ridizirad/em_invoker/bedrock/): each given to InvokeModelCommand with the same
// model id, content type and accept must leave the SDK byte for byte as the invoker sends it, to
// the same path, and its answer must parse.
const EM_BODIES = new URL('../data/bedrock_em/request_bodies.json', import.meta.url);

async function checkEmBodies(base) {
  const bodies = JSON.parse(readFileSync(EM_BODIES, 'utf8'));
  assert.ok(Object.keys(bodies).length >= 5);
  const c = bedrockClients(base);
  for (const [label, { path, contentType, accept, body }] of Object.entries(bodies)) {
    const [, encoded] = path.match(/^\/model\/([^/]+)\/invoke$/);
    c.log.length = 0;
    const out = await c.runtime.send(new InvokeModelCommand({ modelId: decodeURIComponent(encoded), contentType, accept, body }));
    JSON.parse(Buffer.from(out.body).toString('utf8'));
    assert.equal(c.log.length, 1, label);
    assert.equal(c.log[0].path, path, label);
    assert.equal(c.log[0].headers['content-type'], contentType, label);
    assert.equal(c.log[0].headers.accept, accept, label);
    assert.equal(c.log[0].body, body, label);
  }
}

// Runs the leg; `report(label, fn)` counts each check.
export async function runBedrockLeg(ports, report) {
  for (const [scheme, base] of [['http', `http://127.0.0.1:${ports.http}`], ['https', `https://127.0.0.1:${ports.https}`]]) {
    const c = bedrockClients(base);
    for (const [name, check] of Object.entries(checks)) await report(`${scheme.padEnd(5)} ${name}`, () => check(c));
  }
  await report('http  bedrock invoker request bodies', () => checkInvokerBodies(`http://127.0.0.1:${ports.http}`));
  await report('http  bedrock EM invoker request bodies', () => checkEmBodies(`http://127.0.0.1:${ports.http}`));
  await report('http  bedrock request parity fixture', async () => {
    const c = bedrockClients(`http://127.0.0.1:${ports.http}`, { pinHost: true });
    const recorded = {};
    for (const [label, call] of parityCalls(c)) {
      c.log.length = 0;
      await atFixedTime(call);
      recorded[label] = [...c.log];
    }
    matchFixture(FIXTURE, recorded);
  });
}
