// Talks to sdk_fake_server with the providers' official SDKs and checks that they parse its
// replies: texts assembled from streams, usage numbers, embedding vectors, and the error class and
// status each SDK raises for the error replies. It also has peers read what our code writes without
// a server: npm's jose our JWE tokens, Pipecat's client our audio frames (tests/data),
// livekit-server-sdk the LiveKit session's access tokens.
// Run by scripts/sdk-check.sh.
//
//   node check.mjs '{"http":PORT,"https":PORT,"https_wrong_host":PORT,"xai":PORT}'
//
// TLS checks need NODE_EXTRA_CA_CERTS naming the test CA that the server wrote, so that the SDKs
// verify the server as they would a provider. Prints one line per check and a closing
// "N passed, N failed"; exits non-zero on any failure.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { matchFixture } from './leg.mjs';

// Every request goes through this guard: nothing may leave 127.0.0.1.
const loopbackFetch = (() => {
  const realFetch = globalThis.fetch;
  return (input, init) => {
    const href = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    const host = new URL(href).hostname;
    if (host !== '127.0.0.1') {
      return Promise.reject(new Error(`refused a request to ${host}: checks stay on 127.0.0.1`));
    }
    return realFetch(input, init);
  };
})();
globalThis.fetch = loopbackFetch;

// Imported after the guard is in place, in case an SDK keeps the global fetch it finds at load.
const { default: OpenAI, toFile } = await import('openai');
const { default: Anthropic, toFile: toAnthropicFile } = await import('@anthropic-ai/sdk');
const { GoogleGenAI, ApiError, createPartFromUri } = await import('@google/genai');
const { sheets: sheetsApi } = await import('@googleapis/sheets');
const { InferenceClient: HfInferenceClient, InferenceClientProviderApiError } = await import('@huggingface/inference');
const { googleLiveChecks, recordGoogleLiveParity } = await import('./google_live.mjs');

if (process.argv.length !== 3) {
  console.error("usage: node check.mjs '{\"http\":PORT,\"https\":PORT,\"https_wrong_host\":PORT}'");
  process.exit(2);
}
const ports = JSON.parse(process.argv[2]);
if (process.env.NODE_TLS_REJECT_UNAUTHORIZED === '0') {
  console.error('check: NODE_TLS_REJECT_UNAUTHORIZED=0 would skip the certificate checks');
  process.exit(2);
}

const TIMEOUT_MS = 10_000;

// What the OpenAI SDK sends, per call, for the request-parity fixture that the C++ tests of our
// OpenAI layer compare their own requests with (tests/zintra_clients/openai/).
const PARITY_FIXTURE = new URL('../data/openai_client/sdk_requests.json', import.meta.url);
const ANTHROPIC_PARITY_FIXTURE = new URL('../data/anthropic_client/sdk_requests.json', import.meta.url);
const parityLog = [];
function multipartNames(body, contentType) {
  const boundary = /boundary=("?)([^";]+)\1/.exec(contentType)?.[2];
  if (!boundary) return [];
  return [...body.matchAll(/content-disposition: *form-data; *name="([^"]*)"/gi)].map((m) => m[1]);
}
const OPENAI_HEADERS = ['accept', 'authorization', 'openai-beta', 'openai-organization', 'openai-project'];
async function describeRequest(request, headerNames) {
  const url = new URL(request.url);
  const contentType = request.headers.get('content-type');
  const body = request.method === 'GET' || request.method === 'DELETE' ? '' : await request.text();
  const entry = {
    method: request.method,
    path: url.pathname,
    query: [...url.searchParams.entries()],
    content_type: contentType ? contentType.split(';')[0].trim() : null,
    headers: Object.fromEntries(
      headerNames.map((h) => [h, request.headers.get(h)]),
    ),
  };
  if (entry.content_type === 'application/json') entry.json_keys = Object.keys(JSON.parse(body)).sort();
  // Chat-completion bodies are compared whole: the invokers build them member by member.
  if (entry.content_type === 'application/json' && url.pathname.endsWith('/chat/completions')) entry.json = JSON.parse(body);
  // Embedding bodies too: the order of their keys and the encoding asked for are the layer's own.
  if (entry.content_type === 'application/json' && url.pathname.endsWith('/embeddings')) entry.json_text = body;
  // Decision bodies too: the invoker builds the input and the questions member by member.
  if (entry.content_type === 'application/json' && url.pathname.endsWith('/decisions')) entry.json = JSON.parse(body);
  if (entry.content_type === 'multipart/form-data') entry.multipart_parts = multipartNames(body, contentType);
  return entry;
}
const recordingFetch = (headerNames) => (input, init) => {
  const request = new Request(input, init);
  // Only what goes to the server (not, say, a data: URL the SDK reads a file from).
  if (request.url.startsWith('http')) parityLog.push(describeRequest(request.clone(), headerNames));
  return loopbackFetch(request);
};

// What the Google Gen AI SDK sends for the calls our Google layer makes
// (tests/zintra_clients/google/ compares its own requests with this fixture): whole JSON bodies,
// since the SDK's request encoding (camelCase, top level or generationConfig) is what must match.
const GOOGLE_PARITY_FIXTURE = new URL('../data/google_client/sdk_requests.json', import.meta.url);
// Resource ids the fake hands out count up per server: they are compared in a neutral form.
const GOOGLE_PARITY_HEADERS = ['authorization', 'x-goog-api-key', 'x-server-timeout', 'x-goog-upload-protocol',
  'x-goog-upload-command', 'x-goog-upload-offset', 'x-goog-upload-header-content-length',
  'x-goog-upload-header-content-type'];
const neutralIds = (text) => text.replace(/\b(file|batch|store|op|upload)-\d+/g, '$1-N');
async function describeGoogleRequest(request) {
  const url = new URL(request.url);
  const contentType = request.headers.get('content-type');
  const body = request.method === 'GET' || request.method === 'DELETE' ? '' : Buffer.from(await request.arrayBuffer());
  const isJson = body.length > 0 && request.headers.get('x-goog-upload-command')?.startsWith('upload') !== true;
  return {
    method: request.method,
    path: neutralIds(url.pathname),
    query: [...url.searchParams.entries()].map(([k, v]) => [k, neutralIds(v)]),
    content_type: contentType ? contentType.split(';')[0].trim() : null,
    headers: Object.fromEntries(GOOGLE_PARITY_HEADERS.map((h) => [h, request.headers.get(h)])),
    json: isJson ? JSON.parse(body.toString('utf8')) : null,
    body_bytes: isJson ? null : body.length,
  };
}
async function recordGoogleParity(base) {
  const log = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = (input, init) => {
    const request = new Request(input, init);
    if (request.url.startsWith('http')) log.push(describeGoogleRequest(request.clone()));
    return loopbackFetch(request);
  };
  try {
    const google = new GoogleGenAI({ apiKey: 'fake-google-key', vertexai: false, httpOptions: { baseUrl: base, apiVersion: 'v1beta', timeout: TIMEOUT_MS } });
    const vertex = new GoogleGenAI({
      vertexai: true, project: 'fake-project', location: 'us-central1',
      googleAuthOptions: { authClient: fakeAuthClient }, httpOptions: { baseUrl: base, timeout: TIMEOUT_MS },
    });
    const contents = [{ role: 'user', parts: [{ text: 'Hi' }] }];
    const config = {
      systemInstruction: 'Be brief.',
      temperature: 0.5,
      maxOutputTokens: 64,
      thinkingConfig: { includeThoughts: true, thinkingLevel: 'LOW' },
      tools: [{
        functionDeclarations: [{
          name: 'get_weather',
          description: 'Weather of a city.',
          parametersJsonSchema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
        }],
        googleSearch: {},
      }],
      toolConfig: { functionCallingConfig: { mode: 'AUTO' } },
    };
    const schemaConfig = {
      responseMimeType: 'application/json',
      responseJsonSchema: { type: 'object', properties: { answer: { type: 'string' } }, required: ['answer'] },
    };
    const calls = [
      ['models.generate_content', () => google.models.generateContent({ model: GEMINI_MODEL, contents, config })],
      ['models.generate_content (stream)', async () => {
        for await (const _ of await google.models.generateContentStream({ model: GEMINI_MODEL, contents, config }));
      }],
      ['models.generate_content (response schema)', () => google.models.generateContent({ model: GEMINI_MODEL, contents, config: schemaConfig })],
      ['models.generate_content (file by URI)', () => google.models.generateContent({
        model: GEMINI_MODEL,
        contents: [{ role: 'user', parts: [{ text: 'Summarize.' }, createPartFromUri('https://example.com/report.pdf', 'application/pdf')] }],
        config: {},
      })],
      ['models.count_tokens', () => google.models.countTokens({ model: GEMINI_MODEL, contents })],
      ['models.get', () => google.models.get({ model: GEMINI_MODEL })],
      ['vertex models.generate_content', () => vertex.models.generateContent({ model: GEMINI_MODEL, contents, config: {} })],
      ...(await googleResourceParityCalls(google, contents, config)),
    ];
    const recorded = {};
    for (const [label, call] of calls) {
      log.length = 0;
      await call();
      recorded[label] = await Promise.all(log);
    }
    return recorded;
  } finally {
    globalThis.fetch = realFetch;
  }
}

// What the SDK sends for the embed-content calls of our Google layer, on each of its routes
// (tests/zintra_clients/google/embed_test.cpp compares its own requests with this fixture). Contents
// are given as Content objects, which the SDK keeps apart on every model: as strings, a
// "gemini-embedding-2" model would have them merged into one content.
const GOOGLE_EMBED_PARITY_FIXTURE = new URL('../data/google_embed/sdk_requests.json', import.meta.url);
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';
const googleEmbedContents = () => [
  { role: 'user', parts: [{ text: 'T1' }] },
  { role: 'user', parts: [{ text: 'T2' }, { inlineData: { mimeType: 'image/png', data: PNG_BASE64 } }] },
];
const googleTextContents = () => [{ role: 'user', parts: [{ text: 'T1' }] }, { role: 'user', parts: [{ text: 'T2' }] }];
function googleEmbedClients(base) {
  return {
    google: new GoogleGenAI({ apiKey: 'fake-google-key', vertexai: false, httpOptions: { baseUrl: base, apiVersion: 'v1beta', timeout: TIMEOUT_MS } }),
    vertex: new GoogleGenAI({
      vertexai: true, project: 'fake-project', location: 'us-central1',
      googleAuthOptions: { authClient: fakeAuthClient }, httpOptions: { baseUrl: base, timeout: TIMEOUT_MS },
    }),
  };
}
const googleEmbedCalls = ({ google, vertex }) => [
  ['gemini batchEmbedContents', () => google.models.embedContent({
    model: 'gemini-embedding-001', contents: googleTextContents(),
    config: { taskType: 'RETRIEVAL_DOCUMENT', title: 'Doc', outputDimensionality: 3 },
  })],
  ['gemini batchEmbedContents (mixed content)', () => google.models.embedContent({
    model: 'gemini-embedding-2-preview', contents: googleEmbedContents(), config: {},
  })],
  ['vertex embedContent', () => vertex.models.embedContent({
    model: 'gemini-embedding-001', contents: [{ role: 'user', parts: [{ text: 'T1' }] }],
    config: { taskType: 'RETRIEVAL_QUERY', outputDimensionality: 3, autoTruncate: true },
  })],
  ['vertex batchEmbedContents', () => vertex.models.embedContent({
    model: 'gemini-embedding-2-preview', contents: googleEmbedContents(), config: { outputDimensionality: 3 },
  })],
  ['vertex predict', () => vertex.models.embedContent({
    model: 'text-embedding-005', contents: googleTextContents(),
    config: { taskType: 'RETRIEVAL_DOCUMENT', title: 'Doc', outputDimensionality: 3, autoTruncate: true, mimeType: 'text/plain' },
  })],
];
async function recordGoogleEmbedParity(base) {
  const log = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = (input, init) => {
    const request = new Request(input, init);
    if (request.url.startsWith('http')) log.push(describeGoogleRequest(request.clone()));
    return loopbackFetch(request);
  };
  try {
    const recorded = {};
    for (const [label, call] of googleEmbedCalls(googleEmbedClients(base))) {
      log.length = 0;
      await call();
      recorded[label] = await Promise.all(log);
    }
    return recorded;
  } finally {
    globalThis.fetch = realFetch;
  }
}

// What @huggingface/inference sends for the feature extraction of our HuggingFace layer, posted
// to a deployment's URL (`endpointUrl`: without it the SDK asks the Hub for a provider mapping
// first). tests/zintra_ridizirad/em_invoker/huggingface/ compares its request with this fixture.
const HUGGINGFACE_PARITY_FIXTURE = new URL('../data/huggingface_client/sdk_requests.json', import.meta.url);
const HF_MODEL = 'sentence-transformers/all-MiniLM-L6-v2';
async function recordHuggingFaceParity(base) {
  const log = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (input, init) => {
    const request = new Request(input, init);
    const url = new URL(request.url);
    const body = await request.clone().text();
    log.push({
      method: request.method,
      path: url.pathname,
      headers: Object.fromEntries(['authorization', 'content-type', 'x-hf-bill-to'].map((h) => [h, request.headers.get(h)])),
      json: JSON.parse(body),
    });
    return loopbackFetch(request);
  };
  try {
    const hf = new HfInferenceClient('hf_fake_token', { billTo: 'my-org' });
    await hf.featureExtraction({
      model: HF_MODEL, endpointUrl: `${base}/hf/batched`, inputs: 'Today is a sunny day', normalize: true, truncate: true,
    });
    return { feature_extraction: log[0] };
  } finally {
    globalThis.fetch = realFetch;
  }
}

// The files, batches and file-search store calls of the parity fixture; each resource is made by
// the call before the one that uses it. Listings ask for pages large enough to be one page
// whatever the checks before them left on the server.
async function googleResourceParityCalls(google, contents, config) {
  const made = {};
  const fileData = new Blob(['hello files'], { type: 'text/plain' });
  return [
    ['files.upload', async () => { made.file = await google.files.upload({ file: fileData, config: { mimeType: 'text/plain' } }); }],
    ['files.get', () => google.files.get({ name: made.file.name })],
    ['files.list', async () => { for await (const _ of await google.files.list({ config: { pageSize: 50 } })); }],
    ['files.delete', () => google.files.delete({ name: made.file.name })],
    ['batches.create', async () => {
      made.batch = await google.batches.create({
        model: GEMINI_MODEL,
        src: [{ contents, config, metadata: { key: 'req-1' } }],
        config: { displayName: 'nightly' },
      });
    }],
    ['batches.get', () => google.batches.get({ name: made.batch.name })],
    ['batches.list', async () => { for await (const _ of await google.batches.list({ config: { pageSize: 50 } })); }],
    ['batches.cancel', () => google.batches.cancel({ name: made.batch.name })],
    ['file_search_stores.create', async () => {
      made.store = await google.fileSearchStores.create({ config: { displayName: 'docs' } });
    }],
    ['file_search_stores.list', async () => { for await (const _ of await google.fileSearchStores.list({ config: { pageSize: 50 } })); }],
    ['file_search_stores.upload_to_file_search_store', async () => {
      made.operation = await google.fileSearchStores.uploadToFileSearchStore({
        fileSearchStoreName: made.store.name,
        file: new Blob(['slow document'], { type: 'video/mp4' }),
        config: { mimeType: 'video/mp4', displayName: 'notes' },
      });
    }],
    ['operations.get', () => google.operations.get({ operation: made.operation })],
    ['file_search_stores.delete', () => google.fileSearchStores.delete({ name: made.store.name, config: { force: true } })],
  ];
}

const clients = (base) => ({
  openai: new OpenAI({ apiKey: 'sk-fake', baseURL: `${base}/v1`, maxRetries: 0, timeout: TIMEOUT_MS, fetch: loopbackFetch }),
  anthropic: new Anthropic({ apiKey: 'sk-ant-fake', baseURL: base, maxRetries: 0, timeout: TIMEOUT_MS, fetch: loopbackFetch }),
  google: new GoogleGenAI({ apiKey: 'fake-google-key', vertexai: false, httpOptions: { baseUrl: base, apiVersion: 'v1beta', timeout: TIMEOUT_MS } }),
});

// What the server sends (see sdk_fake_server.cpp).
const RESPONSES_TEXT = 'The fake server speaks Responses.';
const CHAT_TEXT = 'Chat chunks arrive in order.';
const CHAT_TOOL_TEXT = 'Let me check.';
const CHAT_TOOL_CALL = { id: 'call_Dg5x8TPNDCUhSUvcC2kfDCGz', type: 'function', function: { name: 'get_weather', arguments: '{"city": "Oslo"}' } };
const weatherTool = {
  type: 'function',
  function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } },
};
const CLAUDE_TEXT = 'Grüße aus dem Testnetz.';
const CLAUDE_RICH_BLOCKS = [
  'thinking',
  'redacted_thinking',
  'server_tool_use',
  'web_search_tool_result',
  'text',
  'text',
  'text',
  'server_tool_use',
  'bash_code_execution_tool_result',
  'tool_use',
  'tool_use',
];
const GEMINI_TEXT = 'Gemini streams with CRLF.';
const GEMINI_MODEL = 'gemini-2.0-flash';
// Models whose stream is the default one after lines the event-stream standard has a reader ignore
// (unknown fields, a field name in another case, a comment in Latin-1, 6,000 keep-alive comments
// and one comment of 70 KiB).
const IGNORED_LINES_MODEL = 'stream-after-ignored-lines';
const GEMINI_IGNORED_LINES_MODEL = 'gemini-stream-after-ignored-lines';
const GEMINI_STRUCTURED_TEXT = "```json\n{'city': 'Paris', \"days\": 3,}\n```";
const EMBEDDING = [0.5, -0.25, 0.125, 1.0, -0.0625, 0.75];
const userSays = [{ role: 'user', content: 'Say something.' }];

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected the call to fail');
}

function causeCodes(error) {
  const codes = [];
  for (let e = error; e; e = e.cause) if (e.code) codes.push(e.code);
  return codes;
}

// Replies whose body opens with a UTF-8 byte-order mark (the fakes' "bom" models): the SDKs read
// a reply's JSON from its bytes, past the mark, so each must read as the same reply without it
// (but for the members that name the model asked for); an error as the same error: the SDK's
// class, status, message and error object.
const withoutMembers = (value, names) => Object.fromEntries(Object.entries(value).filter(([key]) => !names.includes(key)));
const errorSeen = (error) => ({
  class: error?.constructor?.name,
  status: error?.status,
  message: error?.message,
  error: error?.error,
});
async function sameErrorAfterAMark(call, plainModel, bomModel) {
  const plain = errorSeen(await rejection(call(plainModel)));
  const bom = errorSeen(await rejection(call(bomModel)));
  assert.deepEqual(bom, plain);
  return plain;
}

const openaiChecks = {
  async 'openai responses'({ openai }) {
    const r = await openai.responses.create({ model: 'gpt-4.1-mini', input: 'Say something.' });
    assert.equal(r.object, 'response');
    assert.equal(r.status, 'completed');
    assert.equal(r.output_text, RESPONSES_TEXT);
    assert.deepEqual([r.usage.input_tokens, r.usage.output_tokens, r.usage.total_tokens], [12, 7, 19]);
  },

  async 'openai responses stream (events)'({ openai }) {
    const stream = await openai.responses.create({ model: 'gpt-4.1-mini', input: 'Say something.', stream: true });
    const types = [];
    let text = '';
    let completed;
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'response.output_text.delta') text += event.delta;
      if (event.type === 'response.completed') completed = event.response;
    }
    assert.equal(types[0], 'response.created');
    assert.equal(types.at(-1), 'response.completed');
    assert.equal(types.filter((t) => t === 'response.output_text.delta').length, 4);
    assert.equal(text, RESPONSES_TEXT);
    assert.equal(completed.usage.total_tokens, 19);
  },

  async 'openai responses stream (helper)'({ openai }) {
    const stream = openai.responses.stream({ model: 'gpt-4.1-mini', input: 'Say something.' });
    let text = '';
    stream.on('response.output_text.delta', (event) => {
      text += event.delta;
    });
    const final = await stream.finalResponse();
    assert.equal(text, RESPONSES_TEXT);
    assert.equal(final.output_text, RESPONSES_TEXT);
    assert.equal(final.usage.output_tokens, 7);
  },

  async 'openai responses stream after lines the event-stream standard ignores'({ openai }) {
    const read = async (model) => {
      const types = [];
      let text = '';
      let completed;
      for await (const event of await openai.responses.create({ model, input: 'Say something.', stream: true })) {
        types.push(event.type);
        if (event.type === 'response.output_text.delta') text += event.delta;
        if (event.type === 'response.completed') completed = event.response;
      }
      return { types, text, status: completed.status, usage: completed.usage };
    };
    const opened = await read(IGNORED_LINES_MODEL);
    assert.deepEqual(opened, await read('gpt-4.1-mini'));
    assert.equal(opened.text, RESPONSES_TEXT);
  },

  async 'openai chat completion'({ openai }) {
    const c = await openai.chat.completions.create({ model: 'gpt-4o-mini', messages: userSays });
    assert.equal(c.choices[0].message.content, CHAT_TEXT);
    assert.equal(c.choices[0].finish_reason, 'stop');
    assert.deepEqual([c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens], [21, 4, 25]);
  },

  async 'openai chat stream ending with [DONE]'({ openai }) {
    const stream = await openai.chat.completions.create({
      model: 'gpt-4o-mini',
      messages: userSays,
      stream: true,
      stream_options: { include_usage: true },
    });
    let text = '';
    let finish;
    let usage;
    for await (const chunk of stream) {
      if (chunk.choices[0]?.delta?.content) text += chunk.choices[0].delta.content;
      if (chunk.choices[0]?.finish_reason) finish = chunk.choices[0].finish_reason;
      if (chunk.usage) usage = chunk.usage;
    }
    assert.equal(text, CHAT_TEXT);
    assert.equal(finish, 'stop');
    assert.equal(usage.total_tokens, 25);
  },

  async 'openai chat stream after lines the event-stream standard ignores'({ openai }) {
    const read = async (model) => {
      const stream = await openai.chat.completions.create({ model, messages: userSays, stream: true, stream_options: { include_usage: true } });
      let chunks = 0;
      let text = '';
      let finish;
      let usage;
      for await (const chunk of stream) {
        chunks += 1;
        if (chunk.choices[0]?.delta?.content) text += chunk.choices[0].delta.content;
        if (chunk.choices[0]?.finish_reason) finish = chunk.choices[0].finish_reason;
        if (chunk.usage) usage = chunk.usage;
      }
      return { chunks, text, finish, usage };
    };
    const opened = await read(IGNORED_LINES_MODEL);
    assert.deepEqual(opened, await read('gpt-4o-mini'));
    assert.equal(opened.text, CHAT_TEXT);
  },

  async 'openai chat stream (helper)'({ openai }) {
    const stream = openai.chat.completions.stream({ model: 'gpt-4o-mini', messages: userSays, stream_options: { include_usage: true } });
    const final = await stream.finalChatCompletion();
    assert.equal(final.choices[0].message.content, CHAT_TEXT);
    assert.equal(final.choices[0].finish_reason, 'stop');
    assert.equal(final.usage.completion_tokens, 4);
  },

  async 'openai chat completion with a tool call'({ openai }) {
    const c = await openai.chat.completions.create({ model: 'tool-call', messages: userSays, tools: [weatherTool] });
    assert.equal(c.choices[0].message.content, CHAT_TOOL_TEXT);
    assert.deepEqual(c.choices[0].message.tool_calls, [CHAT_TOOL_CALL]);
    assert.equal(c.choices[0].finish_reason, 'tool_calls');
  },

  async 'openai chat stream with tool-call fragments'({ openai }) {
    const stream = await openai.chat.completions.create({ model: 'tool-call', messages: userSays, tools: [weatherTool], stream: true });
    let text = '';
    let finish;
    const fragments = [];
    for await (const chunk of stream) {
      const delta = chunk.choices[0]?.delta;
      if (delta?.content) text += delta.content;
      for (const call of delta?.tool_calls ?? []) fragments.push(call);
      if (chunk.choices[0]?.finish_reason) finish = chunk.choices[0].finish_reason;
    }
    assert.equal(text, CHAT_TOOL_TEXT);
    assert.equal(finish, 'tool_calls');
    assert.equal(fragments.length, 3);
    assert.deepEqual([fragments[0].index, fragments[0].id, fragments[0].type, fragments[0].function.name], [0, CHAT_TOOL_CALL.id, 'function', 'get_weather']);
    assert.ok(fragments.slice(1).every((f) => f.index === 0 && f.id === undefined && f.function.name === undefined));
    assert.equal(fragments.map((f) => f.function.arguments).join(''), CHAT_TOOL_CALL.function.arguments);
  },

  async 'openai chat stream with tool-call fragments (helper)'({ openai }) {
    const stream = openai.chat.completions.stream({ model: 'tool-call', messages: userSays, tools: [weatherTool] });
    const final = await stream.finalChatCompletion();
    const message = final.choices[0].message;
    assert.equal(message.content, CHAT_TOOL_TEXT);
    assert.equal(message.tool_calls.length, 1);
    assert.deepEqual(
      [message.tool_calls[0].id, message.tool_calls[0].type, message.tool_calls[0].function.name, message.tool_calls[0].function.arguments],
      [CHAT_TOOL_CALL.id, 'function', 'get_weather', CHAT_TOOL_CALL.function.arguments],
    );
    assert.equal(final.choices[0].finish_reason, 'tool_calls');
  },

  async 'openai embeddings (base64, gzipped)'({ openai }) {
    // The SDK asks for base64 by default and decodes the float32s itself.
    const { data, response } = await openai.embeddings.create({ model: 'text-embedding-3-small', input: 'hello' }).withResponse();
    assert.equal(response.headers.get('content-encoding'), 'gzip');
    assert.deepEqual(Array.from(data.data[0].embedding), EMBEDDING);
    assert.deepEqual([data.usage.prompt_tokens, data.usage.total_tokens], [5, 5]);
  },

  async 'openai embeddings (float)'({ openai }) {
    const e = await openai.embeddings.create({ model: 'text-embedding-3-small', input: 'hello', encoding_format: 'float' });
    assert.deepEqual(e.data[0].embedding, EMBEDDING);
    assert.equal(e.model, 'text-embedding-3-small');
  },

  async 'openai embeddings: one item per input, each vector encoding its index (base64 and float)'({ openai }) {
    const input = ['a', 'b', 'c'];
    const expected = input.map((_, i) => EMBEDDING.map((v) => v + i));
    const decoded = await openai.embeddings.create({ model: 'text-embedding-3-small', input });
    assert.deepEqual(decoded.data.map((d) => Array.from(d.embedding)), expected);
    assert.deepEqual(decoded.data.map((d) => d.index), [0, 1, 2]);
    const floats = await openai.embeddings.create({ model: 'text-embedding-3-small', input, encoding_format: 'float' });
    assert.deepEqual(floats.data.map((d) => d.embedding), expected);
    const short = await openai.embeddings.create({ model: 'embed-one-short', input, encoding_format: 'float' });
    assert.equal(short.data.length, 2);
    await assert.rejects(openai.embeddings.create({ model: 'rate-limited', input }), (e) => e instanceof OpenAI.RateLimitError && e.status === 429);
  },

  async 'openai 429 rate limit'({ openai }) {
    const error = await rejection(openai.chat.completions.create({ model: 'rate-limited', messages: userSays }));
    assert.ok(error instanceof OpenAI.RateLimitError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.status, 429);
    assert.equal(error.code, 'rate_limit_exceeded');
    assert.equal(error.type, 'requests');
    assert.equal(error.headers.get('retry-after'), '20');
    assert.equal(error.requestID, 'req_fake_429');
  },

  async 'openai replies after a UTF-8 byte-order mark: responses, chat, embeddings'({ openai }) {
    const response = (model) => openai.responses.create({ model, input: 'Say something.' });
    const bomResponse = await response('bom-reply');
    assert.deepEqual(withoutMembers(bomResponse, ['model']), withoutMembers(await response('gpt-4.1-mini'), ['model']));
    assert.equal(bomResponse.output_text, RESPONSES_TEXT);
    const chat = (model) => openai.chat.completions.create({ model, messages: userSays });
    const bomChat = await chat('bom-reply');
    assert.deepEqual(withoutMembers(bomChat, ['model']), withoutMembers(await chat('gpt-4o-mini'), ['model']));
    assert.equal(bomChat.choices[0].message.content, CHAT_TEXT);
    // The SDK's own base64 (decoded by it), and floats.
    for (const format of [{}, { encoding_format: 'float' }]) {
      const embed = (model) => openai.embeddings.create({ model, input: ['a', 'b'], ...format });
      const bomEmbeddings = await embed('bom-reply');
      const plainEmbeddings = await embed('text-embedding-3-small');
      assert.deepEqual(bomEmbeddings.data.map((d) => Array.from(d.embedding)), plainEmbeddings.data.map((d) => Array.from(d.embedding)));
      assert.deepEqual(bomEmbeddings.usage, plainEmbeddings.usage);
      assert.deepEqual(Array.from(bomEmbeddings.data[1].embedding), EMBEDDING.map((v) => v + 1));
    }
  },

  async 'openai 503 server error after a UTF-8 byte-order mark (responses, chat; standard and stream)'({ openai }) {
    for (const stream of [false, true]) {
      for (const call of [
        (model) => openai.responses.create({ model, input: 'Say something.', stream }),
        (model) => openai.chat.completions.create({ model, messages: userSays, stream }),
      ]) {
        const seen = await sameErrorAfterAMark(call, 'server-error', 'bom-server-error');
        assert.equal(seen.class, 'InternalServerError');
        assert.equal(seen.status, 503);
        assert.equal(seen.error.type, 'server_error');
        assert.match(seen.message, /^503 The server had an error while processing your request/);
      }
    }
  },
};


// Shapes the OpenAI invokers and operation namespaces read beyond plain text.
const RICH_ITEM_TYPES = [
  'reasoning',
  'function_call',
  'code_interpreter_call',
  'mcp_list_tools',
  'mcp_call',
  'web_search_call',
  'image_generation_call',
  'message',
];
const RICH_TEXT = 'Paris is sunny, says example.com.';

// The decisions asked in the checks and in the request-parity recording: a text state with the
// three question kinds (a noul fold among them), and a mapping state with two images.
const DECISION_QUESTIONS = [
  { name: 'spam', type: 'predicate', instructions: 'Is this spam?\n\nAnswer true if: It sells something.\nAnswer false if: It is personal.' },
  { name: 'tone', type: 'choice', instructions: 'Which tone?', choices: [{ value: 'calm' }, { value: 'angry', description: 'Shouting.' }] },
  { name: 'urgency', type: 'score', instructions: 'How urgent?', levels: [{ label: 'Not at all' }, { label: 'Somewhat' }, { label: 'Very' }] },
];
const DECISION_TEXT_INPUT = [{ role: 'user', content: [{ type: 'input_text', text: 'Buy now! Limited offer.' }] }];
const DECISION_IMAGE_INPUT = [{
  role: 'user',
  content: [
    { type: 'input_text', text: '{\n  "before": "<image #1: a.png>",\n  "after": "<image #2: b.png>"\n}' },
    { type: 'input_image', image_url: 'data:image/png;base64,aW1n' },
    { detail: 'low', type: 'input_image', image_url: 'data:image/png;base64,aW1nMg==' },
  ],
}];

const openaiApiChecks = {
  async 'openai decisions: the three kinds, refusals, usage and its absence'({ openai }) {
    const d = await openai.decisions.create({ model: 'gpt-6-luna', input: DECISION_TEXT_INPUT, questions: DECISION_QUESTIONS });
    assert.deepEqual(d.answers.map((a) => [a.name, a.type]), [['spam', 'predicate'], ['tone', 'choice'], ['urgency', 'score']]);
    assert.equal(d.answers[0].probability, 0.75);
    assert.equal(d.answers[1].choice, 'calm');
    assert.deepEqual(d.answers[1].probabilities.map((p) => p.value), ['calm', 'angry']);
    assert.equal(d.answers[2].score, 3);
    assert.deepEqual(d.answers[2].probabilities.map((p) => [p.value, p.label]), [[1, 'Not at all'], [2, 'Somewhat'], [3, 'Very']]);
    assert.deepEqual([d.usage.input_tokens, d.usage.input_tokens_details.cached_tokens, d.usage.output_tokens,
      d.usage.output_tokens_details.reasoning_tokens, d.usage.total_tokens], [120, 100, 8, 3, 128]);
    const refused = await openai.decisions.create({ model: 'decision-refusal', input: 'x', questions: DECISION_QUESTIONS });
    assert.deepEqual(refused.answers.map((a) => a.type), ['refusal', 'refusal', 'refusal']);
    const none = await openai.decisions.create({ model: 'no-usage', input: 'x', questions: DECISION_QUESTIONS });
    assert.equal(none.usage, undefined);
    const cached = await openai.decisions.create({ model: 'usage-cached-above-input', input: 'x', questions: DECISION_QUESTIONS });
    assert.deepEqual([cached.usage.input_tokens, cached.usage.input_tokens_details.cached_tokens], [12, 20]);
    const malformed = await openai.decisions.create({ model: 'decision-malformed', input: 'x', questions: DECISION_QUESTIONS });
    assert.equal(malformed.answers[0].probability, undefined);
  },

  async 'openai decisions: statuses'({ openai }) {
    const limited = await rejection(openai.decisions.create({ model: 'rate-limited', input: 'x', questions: DECISION_QUESTIONS }));
    assert.ok(limited instanceof OpenAI.RateLimitError, `got ${limited?.constructor?.name}`);
    const failed = await rejection(openai.decisions.create({ model: 'decision-server-error', input: 'x', questions: DECISION_QUESTIONS }));
    assert.ok(failed instanceof OpenAI.InternalServerError, `got ${failed?.constructor?.name}`);
  },

  async 'openai responses: every output item kind'({ openai }) {
    const r = await openai.responses.create({ model: 'rich', input: 'Weather?' });
    assert.deepEqual(r.output.map((item) => item.type), RICH_ITEM_TYPES);
    assert.equal(r.output_text, RICH_TEXT);
    const [reasoning, call, code, tools, mcp, search, image, message] = r.output;
    assert.equal(reasoning.summary[0].text, '**Planning** Look up the weather.');
    assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
    assert.deepEqual(code.outputs.map((o) => o.type), ['logs', 'image']);
    assert.equal(tools.tools[0].name, 'ask_question');
    assert.equal(mcp.output, 'A test repository.');
    assert.equal(search.action.query, 'weather in Paris');
    assert.ok(Buffer.from(image.result, 'base64').subarray(1, 4).toString() === 'PNG');
    assert.deepEqual(message.content[0].annotations.map((a) => a.type), ['url_citation', 'file_citation']);
  },

  async 'openai responses stream: every output item kind (helper)'({ openai }) {
    const stream = openai.responses.stream({ model: 'rich', input: 'Weather?' });
    let text = '';
    let summary = '';
    let code = '';
    let args = '';
    stream.on('response.output_text.delta', (e) => (text += e.delta));
    stream.on('response.reasoning_summary_text.delta', (e) => (summary += e.delta));
    stream.on('response.code_interpreter_call_code.delta', (e) => (code += e.delta));
    stream.on('response.function_call_arguments.delta', (e) => (args += e.delta));
    const final = await stream.finalResponse();
    assert.deepEqual(final.output.map((item) => item.type), RICH_ITEM_TYPES);
    assert.equal(final.output_text, RICH_TEXT);
    assert.equal(text, RICH_TEXT);
    assert.equal(summary, '**Planning** Look up the weather.');
    assert.equal(code, 'print(6 * 7)');
    assert.deepEqual(JSON.parse(args), { city: 'Paris' });
  },

  async 'openai responses: failed and incomplete'({ openai }) {
    const failed = await openai.responses.create({ model: 'failed', input: 'x' });
    assert.equal(failed.status, 'failed');
    assert.equal(failed.error.code, 'server_error');
    const incomplete = await openai.responses.create({ model: 'incomplete', input: 'x' });
    assert.equal(incomplete.incomplete_details.reason, 'max_output_tokens');
    for (const [model, last] of [['failed', 'response.failed'], ['incomplete', 'response.incomplete']]) {
      const types = [];
      for await (const e of await openai.responses.create({ model, input: 'x', stream: true })) types.push(e.type);
      assert.equal(types.at(-1), last);
    }
  },

  async 'openai responses: a structured answer (standard and stream)'({ openai }) {
    const r = await openai.responses.create({ model: 'structured', input: 'City?' });
    assert.equal(r.status, 'completed');
    assert.deepEqual(JSON.parse(r.output_text), { city: 'Paris' });
    const stream = openai.responses.stream({ model: 'structured', input: 'City?' });
    let text = '';
    stream.on('response.output_text.delta', (e) => (text += e.delta));
    const final = await stream.finalResponse();
    assert.equal(text, r.output_text);
    assert.equal(final.output_text, r.output_text);
    assert.deepEqual(final.output.map((item) => item.type), ['message']);
  },

  async 'openai responses: usage the usage record refuses, and none (standard and stream)'({ openai }) {
    const expected = {
      'usage-cached-above-input': { cached: 20, reasoning: 0 },
      'usage-reasoning-above-output': { cached: 0, reasoning: 9 },
      'no-usage': null,
    };
    for (const [model, counts] of Object.entries(expected)) {
      const r = await openai.responses.create({ model, input: 'x' });
      let completed;
      for await (const e of await openai.responses.create({ model, input: 'x', stream: true })) {
        if (e.type === 'response.completed') completed = e.response;
      }
      for (const response of [r, completed]) {
        assert.equal(response.output_text ?? response.output[0].content[0].text, RESPONSES_TEXT, model);
        if (counts === null) {
          assert.equal(response.usage, null, model);
        } else {
          assert.deepEqual([response.usage.input_tokens, response.usage.input_tokens_details.cached_tokens,
            response.usage.output_tokens, response.usage.output_tokens_details.reasoning_tokens],
          [12, counts.cached, 7, counts.reasoning], model);
        }
      }
    }
  },

  async 'openai responses stream: error event'({ openai }) {
    // The TypeScript SDK raises the "error" event (the Python SDK hands it to the caller, whose
    // invoker raises it): either way the event must carry its code and message.
    const seen = [];
    const error = await rejection((async () => {
      for await (const e of await openai.responses.create({ model: 'stream-error', input: 'x', stream: true })) seen.push(e.type);
    })());
    assert.ok(error instanceof OpenAI.APIError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.message, 'The stream broke off.');
    assert.equal(error.code, 'server_error');
    assert.equal(seen.at(-1), 'response.output_text.delta');
  },

  async 'openai chat: every reply shape, and its stream assembles to the same message (helper)'({ openai }) {
    const models = ['chat-choices', 'chat-refusal', 'chat-structured', 'chat-tools', 'chat-no-args', 'chat-reasoning', 'chat-invalid-usage', 'openrouter-rich', 'chat-no-done'];
    for (const model of models) {
      const c = await openai.chat.completions.create({ model, messages: userSays });
      const stream = openai.chat.completions.stream({ model, messages: userSays, stream_options: { include_usage: true } });
      const final = await stream.finalChatCompletion();
      assert.equal(final.choices.length, c.choices.length, model);
      for (const [i, choice] of c.choices.entries()) {
        const streamed = final.choices[i];
        assert.equal(streamed.finish_reason, choice.finish_reason, model);
        assert.equal(streamed.message.content ?? null, choice.message.content, model);
        assert.equal(streamed.message.refusal ?? null, choice.message.refusal, model);
        // Parallel tool calls arrive with their fragments interleaved by index.
        assert.deepEqual(
          (streamed.message.tool_calls ?? []).map((t) => [t.id, t.function.name, t.function.arguments]),
          (choice.message.tool_calls ?? []).map((t) => [t.id, t.function.name, t.function.arguments]),
          model,
        );
      }
      assert.deepEqual(final.usage, c.usage, model);
    }
    const tools = await openai.chat.completions.create({ model: 'chat-tools', messages: userSays });
    assert.equal(tools.choices[0].message.reasoning_content, 'Two lookups are needed.');
    const cited = await openai.chat.completions.create({ model: 'openrouter-rich', messages: userSays });
    assert.equal(cited.provider, 'OpenAI');
    assert.equal(cited.usage.is_byok, false);
    assert.equal(cited.choices[0].message.annotations[0].url_citation.url, 'https://example.com/weather');
  },

  async 'openai chat: errors in a reply, a chunk and an SSE error event; a cut stream'({ openai }) {
    const body = await openai.chat.completions.create({ model: 'chat-error-body', messages: userSays });
    assert.equal(body.error.code, 429);
    const chunkError = await rejection((async () => {
      for await (const _ of await openai.chat.completions.create({ model: 'chat-error-body', messages: userSays, stream: true }));
    })());
    assert.ok(chunkError instanceof OpenAI.APIError, `got ${chunkError?.constructor?.name}: ${chunkError?.message}`);
    assert.equal(chunkError.code, 429);
    const eventError = await rejection((async () => {
      for await (const _ of await openai.chat.completions.create({ model: 'chat-error-event', messages: userSays, stream: true }));
    })());
    assert.ok(eventError instanceof OpenAI.APIError, `got ${eventError?.constructor?.name}: ${eventError?.message}`);
    assert.equal(eventError.code, 503);
    const status = await rejection(openai.chat.completions.create({ model: 'chat-error-event', messages: userSays }));
    assert.equal(status.status, 503);
    // Without a finish reason the SDK's helper refuses the stream as well.
    await rejection(openai.chat.completions.stream({ model: 'chat-cut', messages: userSays }).finalChatCompletion());
  },

  async 'openai input tokens'({ openai }) {
    const r = await openai.responses.inputTokens.count({ model: 'gpt-4.1-mini', input: 'Say something.' });
    assert.equal(r.input_tokens, 12);
  },

  async 'openai responses and input tokens: a brief rate limit (retry-after-ms), an input over the context window'({ openai }) {
    const calls = (model) => [
      openai.responses.create({ model, input: 'Say something.' }),
      openai.responses.inputTokens.count({ model, input: 'Say something.' }),
    ];
    for (const limited of await Promise.all(calls('rate-limited-briefly').map(rejection))) {
      assert.ok(limited instanceof OpenAI.RateLimitError, `got ${limited?.constructor?.name}: ${limited?.message}`);
      assert.equal(limited.status, 429);
      assert.equal(limited.code, 'rate_limit_exceeded');
      assert.equal(limited.headers.get('retry-after-ms'), '40');
      assert.equal(limited.headers.get('retry-after'), null);
    }
    for (const overflow of await Promise.all(calls('context-too-long').map(rejection))) {
      assert.ok(overflow instanceof OpenAI.BadRequestError, `got ${overflow?.constructor?.name}: ${overflow?.message}`);
      assert.equal(overflow.status, 400);
      assert.equal(overflow.code, 'context_length_exceeded');
      assert.equal(overflow.type, 'invalid_request_error');
      assert.equal(overflow.param, 'input');
    }
  },

  async 'openai files: upload, paged list, retrieve, content, delete'({ openai }) {
    const uploaded = await openai.files.create({
      file: await toFile(Buffer.from('hello world'), 'notes.txt', { type: 'text/plain' }),
      purpose: 'user_data',
    });
    assert.equal(uploaded.id, 'file-abc123');
    assert.equal(uploaded.filename, 'notes.txt');
    assert.equal(uploaded.bytes, 11);
    const ids = [];
    for await (const f of openai.files.list()) ids.push(f.id);
    assert.deepEqual(ids, ['file-list1', 'file-list2', 'file-list3', 'file-list4', 'file-list5']);
    assert.equal((await openai.files.retrieve('file-abc123')).purpose, 'user_data');
    const content = await (await openai.files.content('file-batchout1')).text();
    const lines = content.trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => l.custom_id), ['request-1', 'request-2']);
    assert.equal(lines[0].response.body.output[0].content[0].text, 'First answer.');
    assert.equal((await openai.files.delete('file-abc123')).deleted, true);
  },

  async 'openai batches: create, retrieve, list, cancel'({ openai }) {
    const b = await openai.batches.create({ input_file_id: 'file-abc123', endpoint: '/v1/responses', completion_window: '24h' });
    assert.equal(b.status, 'validating');
    const done = await openai.batches.retrieve('batch_abc123');
    assert.equal(done.output_file_id, 'file-batchout1');
    assert.equal(done.request_counts.completed, 2);
    const page = await openai.batches.list();
    assert.deepEqual(page.data.map((x) => [x.id, x.status]), [['batch_abc123', 'completed']]);
    assert.equal(page.hasNextPage(), false);
    assert.equal((await openai.batches.cancel('batch_abc123')).status, 'cancelling');
  },

  async 'openai batches: error file, failed job, batch input upload'({ openai }) {
    const partial = await openai.batches.retrieve('batch_partial1');
    assert.equal(partial.status, 'completed');
    assert.deepEqual([partial.output_file_id, partial.error_file_id], ['file-batchout1', 'file-batcherr1']);
    assert.deepEqual([partial.request_counts.completed, partial.request_counts.failed], [2, 2]);
    const errorLines = (await (await openai.files.content('file-batcherr1')).text()).trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(errorLines.map((l) => l.custom_id), ['request-3', 'request-4']);
    assert.equal(errorLines[0].response.status_code, 400);
    assert.equal(errorLines[0].response.body.error.type, 'invalid_request_error');
    assert.equal(errorLines[1].response, null);
    assert.equal(errorLines[1].error.code, 'batch_expired');
    const failed = await openai.batches.retrieve('batch_failed1');
    assert.equal(failed.status, 'failed');
    assert.equal(failed.output_file_id, null);
    assert.deepEqual(failed.errors.data.map((e) => [e.code, e.line]), [['invalid_json_line', 1]]);
    const input = await openai.files.create({
      file: await toFile(Buffer.from('{"custom_id": "a"}'), 'batch_input.jsonl', { type: 'application/jsonl' }),
      purpose: 'batch',
    });
    assert.equal(input.purpose, 'batch');
    assert.equal(input.filename, 'batch_input.jsonl');
  },

  async 'openai vector stores and their files'({ openai }) {
    const store = await openai.vectorStores.create({ name: 'docs' });
    assert.equal(store.id, 'vs_abc123');
    assert.equal(store.name, 'docs');
    const page = await openai.vectorStores.list();
    assert.deepEqual(page.data.map((s) => s.id), ['vs_abc123', 'vs_def456']);
    const attached = await openai.vectorStores.files.create('vs_abc123', { file_id: 'file-abc123' });
    assert.equal(attached.status, 'in_progress');
    const status = await openai.vectorStores.files.retrieve('file-abc123', { vector_store_id: 'vs_abc123' });
    assert.equal(status.status, 'completed');
    assert.equal(status.last_error, null);
    const failedFile = await openai.vectorStores.files.retrieve('file-failed1', { vector_store_id: 'vs_abc123' });
    assert.equal(failedFile.status, 'failed');
    assert.deepEqual([failedFile.last_error.code, failedFile.last_error.message], ['unsupported_file', 'The file type is not supported.']);
    assert.equal((await openai.vectorStores.delete('vs_abc123')).deleted, true);
  },
};

// What the chat-completions invoker sends for "Hi" with one function tool and thinking effort
// "high" (its tests compare their request bodies with what the SDK sent for these).
const CHAT_PARITY_MESSAGES = [{ role: 'user', content: [{ type: 'text', text: 'Hi' }] }];
const CHAT_PARITY_TOOLS = [{
  type: 'function',
  function: { name: 'get_weather', description: 'The get_weather tool.', parameters: { type: 'object', properties: { city: { type: 'string' } } } },
}];

// The same invoker's bodies for richer conversations, written as a caller of the SDK writes them:
// inline image, audio and PDF parts beside an image URL; a tool round (the assistant's text,
// reasoning and tool call, the tool's result, then the user's next text); a strict JSON-schema
// response format.
const CHAT_PARITY_ATTACHMENTS = [{
  role: 'user',
  content: [
    { type: 'text', text: 'Compare these.' },
    { type: 'image_url', image_url: { url: 'data:image/png;base64,UE5HREFUQQ==' } },
    { type: 'input_audio', input_audio: { data: 'UklGRldBVkU=', format: 'wav' } },
    { type: 'file', file: { file_data: 'data:application/pdf;base64,JVBERi0xLjQ=', filename: 'doc.pdf' } },
    { type: 'image_url', image_url: { url: 'https://example.com/i.png' } },
  ],
}];
const CHAT_PARITY_TOOL_ROUND = [
  { role: 'system', content: [{ type: 'text', text: 'Be brief.' }] },
  { role: 'user', content: [{ type: 'text', text: 'Weather in Paris?' }] },
  {
    role: 'assistant',
    content: 'Checking.',
    tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city": "Paris"}' } }],
    reasoning_content: 'A lookup is needed.',
  },
  { role: 'tool', tool_call_id: 'call_1', content: 'Sunny' },
  { role: 'user', content: [{ type: 'text', text: 'And tomorrow?' }] },
];
const CHAT_PARITY_RESPONSE_FORMAT = {
  type: 'json_schema',
  json_schema: {
    name: 'response_schema',
    strict: true,
    schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false },
  },
};

// What the SDK sends for those richer conversations, for the chat-completions invoker's tests
// (tests/zintra_ridizirad/lm_invoker/openai_chat_completions/ compare their bodies with it).
const CHAT_LM_PARITY_FIXTURE = new URL('../data/openai_chat_lm/sdk_requests.json', import.meta.url);
async function recordChatParity(base) {
  const openai = new OpenAI({ apiKey: 'sk-fake', baseURL: `${base}/v1`, maxRetries: 0, timeout: TIMEOUT_MS, fetch: recordingFetch(OPENAI_HEADERS) });
  const calls = [
    ['chat.completions.create (attachments)', () => openai.chat.completions.create({ model: 'gpt-4o-mini', messages: CHAT_PARITY_ATTACHMENTS, stream: false })],
    ['chat.completions.create (attachments, stream)', async () => {
      for await (const _ of await openai.chat.completions.create({ model: 'gpt-4o-mini', messages: CHAT_PARITY_ATTACHMENTS, stream: true, stream_options: { include_usage: true } }));
    }],
    ['chat.completions.create (tool round)', () => openai.chat.completions.create({ model: 'gpt-4o-mini', messages: CHAT_PARITY_TOOL_ROUND, stream: false, tools: CHAT_PARITY_TOOLS })],
    ['chat.completions.create (tool round, stream)', async () => {
      for await (const _ of await openai.chat.completions.create({ model: 'gpt-4o-mini', messages: CHAT_PARITY_TOOL_ROUND, stream: true, tools: CHAT_PARITY_TOOLS, stream_options: { include_usage: true } }));
    }],
    ['chat.completions.create (response_format)', () => openai.chat.completions.create({ model: 'chat-structured', messages: CHAT_PARITY_MESSAGES, stream: false, response_format: CHAT_PARITY_RESPONSE_FORMAT })],
  ];
  return recordCalls(calls);
}

// The requests each labelled call sent, by label.
async function recordCalls(calls) {
  const recorded = {};
  for (const [label, call] of calls) {
    parityLog.length = 0;
    await call();
    recorded[label] = await Promise.all(parityLog);
  }
  return recorded;
}

// One call of each kind our OpenAI layer makes, through a client whose fetch records the requests.
async function recordParity(base) {
  const openai = new OpenAI({
    apiKey: 'sk-fake',
    organization: 'org-fake',
    project: 'proj-fake',
    baseURL: `${base}/v1`,
    maxRetries: 0,
    timeout: TIMEOUT_MS,
    fetch: recordingFetch(OPENAI_HEADERS),
  });
  const calls = [
    ['responses.create', () => openai.responses.create({ model: 'gpt-4.1-mini', input: 'Hi', stream: false, instructions: 'Be brief.' })],
    ['responses.create (stream)', async () => {
      for await (const _ of await openai.responses.create({ model: 'gpt-4.1-mini', input: 'Hi', stream: true, instructions: 'Be brief.' }));
    }],
    ['responses.input_tokens.count', () => openai.responses.inputTokens.count({ model: 'gpt-4.1-mini', input: 'Hi', instructions: 'Be brief.' })],
    ['chat.completions.create', () => openai.chat.completions.create({ model: 'gpt-4o-mini', messages: CHAT_PARITY_MESSAGES, stream: false, tools: CHAT_PARITY_TOOLS, reasoning_effort: 'high' })],
    ['chat.completions.create (stream)', async () => {
      for await (const _ of await openai.chat.completions.create({ model: 'gpt-4o-mini', messages: CHAT_PARITY_MESSAGES, stream: true, tools: CHAT_PARITY_TOOLS, reasoning_effort: 'high', stream_options: { include_usage: true } }));
    }],
    ['files.create', async () => openai.files.create({ file: await toFile(Buffer.from('hello world'), 'notes.txt', { type: 'text/plain' }), purpose: 'user_data' })],
    ['files.list', async () => {
      for await (const _ of openai.files.list());
    }],
    ['files.retrieve', () => openai.files.retrieve('file-abc123')],
    ['files.content', async () => (await openai.files.content('file-batchout1')).text()],
    ['files.delete', () => openai.files.delete('file-abc123')],
    ['batches.create', () => openai.batches.create({ input_file_id: 'file-abc123', endpoint: '/v1/responses', completion_window: '24h' })],
    ['batches.retrieve', () => openai.batches.retrieve('batch_abc123')],
    ['batches.list', () => openai.batches.list()],
    ['batches.cancel', () => openai.batches.cancel('batch_abc123')],
    ['vector_stores.create', () => openai.vectorStores.create({ name: 'docs' })],
    ['vector_stores.list', () => openai.vectorStores.list()],
    ['vector_stores.delete', () => openai.vectorStores.delete('vs_abc123')],
    ['vector_stores.files.create', () => openai.vectorStores.files.create('vs_abc123', { file_id: 'file-abc123' })],
    ['vector_stores.files.retrieve', () => openai.vectorStores.files.retrieve('file-abc123', { vector_store_id: 'vs_abc123' })],
    ['embeddings.create', () => openai.embeddings.create({ input: ['a', 'b'], model: 'text-embedding-3-small' })],
    ['embeddings.create (float)', () => openai.embeddings.create({ input: ['a', 'b'], model: 'text-embedding-3-small', encoding_format: 'float', dimensions: 6 })],
    ['decisions.create', () => openai.decisions.create({ model: 'gpt-6-luna', input: DECISION_TEXT_INPUT, questions: DECISION_QUESTIONS, prompt_cache_key: 'k' })],
    ['decisions.create (mapping state with two images)', () => openai.decisions.create({ model: 'gpt-6-luna', input: DECISION_IMAGE_INPUT, questions: [DECISION_QUESTIONS[0]] })],
  ];
  return recordCalls(calls);
}

const anthropicChecks = {
  async 'anthropic message (chunked JSON)'({ anthropic }) {
    const m = await anthropic.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages: userSays });
    assert.equal(m.type, 'message');
    assert.equal(m.content[0].text, CLAUDE_TEXT);
    assert.equal(m.stop_reason, 'end_turn');
    assert.deepEqual([m.usage.input_tokens, m.usage.output_tokens], [14, 9]);
  },

  async 'anthropic message stream (events)'({ anthropic }) {
    const stream = await anthropic.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages: userSays, stream: true });
    const types = [];
    let text = '';
    let outputTokens;
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
      if (event.type === 'message_delta') outputTokens = event.usage.output_tokens;
    }
    assert.deepEqual(types.slice(0, 2), ['message_start', 'content_block_start']);
    assert.deepEqual(types.slice(-3), ['content_block_stop', 'message_delta', 'message_stop']);
    assert.ok(types.filter((t) => t === 'content_block_delta').length >= 3);
    assert.equal(text, CLAUDE_TEXT);
    assert.equal(outputTokens, 9);
  },

  async 'anthropic message stream after lines the event-stream standard ignores'({ anthropic }) {
    const read = async (model) => {
      const types = [];
      let text = '';
      let delta;
      for await (const event of await anthropic.messages.create({ model, max_tokens: 64, messages: userSays, stream: true })) {
        types.push(event.type);
        if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
        if (event.type === 'message_delta') delta = { stop_reason: event.delta.stop_reason, output_tokens: event.usage.output_tokens };
      }
      return { types, text, delta };
    };
    const opened = await read(IGNORED_LINES_MODEL);
    assert.deepEqual(opened, await read('claude-sonnet-4-5'));
    assert.equal(opened.text, CLAUDE_TEXT);
    assert.deepEqual(opened.delta, { stop_reason: 'end_turn', output_tokens: 9 });
  },

  async 'anthropic message stream (helper)'({ anthropic }) {
    const stream = anthropic.messages.stream({ model: 'claude-sonnet-4-5', max_tokens: 64, messages: userSays });
    let text = '';
    stream.on('text', (piece) => {
      text += piece;
    });
    const final = await stream.finalMessage();
    assert.equal(text, CLAUDE_TEXT);
    assert.equal(final.content[0].text, CLAUDE_TEXT);
    assert.equal(final.stop_reason, 'end_turn');
    assert.deepEqual([final.usage.input_tokens, final.usage.output_tokens], [14, 9]);
  },

  async 'anthropic usage the usage record refuses (standard and stream helper)'({ anthropic }) {
    const model = 'usage-thinking-above-output';
    const m = await anthropic.messages.create({ model, max_tokens: 64, messages: userSays });
    assert.equal(m.content[0].text, CLAUDE_TEXT);
    assert.deepEqual([m.usage.output_tokens, m.usage.output_tokens_details.thinking_tokens], [9, 20]);
    const final = await anthropic.messages.stream({ model, max_tokens: 64, messages: userSays }).finalMessage();
    assert.equal(final.content[0].text, CLAUDE_TEXT);
    assert.deepEqual([final.usage.output_tokens, final.usage.output_tokens_details.thinking_tokens], [9, 20]);
  },

  async 'anthropic 529 overloaded'({ anthropic }) {
    const error = await rejection(anthropic.messages.create({ model: 'overloaded', max_tokens: 64, messages: userSays }));
    assert.ok(error instanceof Anthropic.InternalServerError, `got ${error?.constructor?.name}: ${error?.message}`);
    if (Anthropic.OverloadedError) assert.ok(error instanceof Anthropic.OverloadedError);
    assert.equal(error.status, 529);
    assert.equal(error.error.error.type, 'overloaded_error');
    assert.equal(error.requestID, 'req_fake_529');
    assert.equal(error.headers.get('retry-after'), '3');
  },

  async 'anthropic message and 529 overloaded after a UTF-8 byte-order mark'({ anthropic }) {
    const message = (model) => anthropic.messages.create({ model, max_tokens: 64, messages: userSays });
    const bom = await message('bom-reply');
    assert.deepEqual(withoutMembers(bom, ['model']), withoutMembers(await message('claude-sonnet-4-5'), ['model']));
    assert.equal(bom.content[0].text, CLAUDE_TEXT);
    for (const stream of [false, true]) {
      const seen = await sameErrorAfterAMark(
        (model) => anthropic.messages.create({ model, max_tokens: 64, messages: userSays, stream }), 'overloaded', 'bom-overloaded');
      assert.equal(seen.status, 529);
      assert.equal(seen.error.error.type, 'overloaded_error');
      assert.equal(seen.error.error.message, 'Overloaded');
    }
  },

  async 'anthropic beta message: every block kind'({ anthropic }) {
    const m = await anthropic.beta.messages.create({ model: 'rich', max_tokens: 64, messages: userSays, betas: ['files-api-2025-04-14'] });
    assert.deepEqual(m.content.map((b) => b.type), CLAUDE_RICH_BLOCKS);
    const [thinking, redacted, search, searchResult, , cited, , bash, bashResult, call, noArgs] = m.content;
    assert.ok(thinking.signature.length > 0);
    assert.ok(redacted.data.length > 0);
    assert.deepEqual(search.input, { query: 'weather in Paris' });
    assert.equal(searchResult.content[0].type, 'web_search_result');
    assert.equal(cited.citations[0].type, 'web_search_result_location');
    assert.equal(cited.citations[0].cited_text, 'Sunny, 24 °C in Paris today.');
    assert.equal(bash.name, 'bash_code_execution');
    assert.equal(bashResult.content.stdout, '42\n');
    assert.deepEqual(call.input, { city: 'Paris', days: [1, 2] });
    assert.deepEqual(noArgs.input, {});
    assert.equal(m.stop_reason, 'tool_use');
    assert.deepEqual(
      [m.usage.input_tokens, m.usage.cache_creation_input_tokens, m.usage.cache_read_input_tokens, m.usage.output_tokens],
      [100, 20, 30, 50],
    );
  },

  async 'anthropic beta stream (helper): the same message, every block kind'({ anthropic }) {
    const whole = await anthropic.beta.messages.create({ model: 'rich', max_tokens: 64, messages: userSays });
    const stream = anthropic.beta.messages.stream({ model: 'rich', max_tokens: 64, messages: userSays });
    let thinking = '';
    stream.on('thinking', (piece) => (thinking += piece));
    const final = await stream.finalMessage();
    const comparable = (m) =>
      m.content.map((b) => ({ ...b, ...(b.type === 'text' ? { citations: b.citations ?? [] } : {}) }));
    assert.deepEqual(comparable(final), comparable(whole));
    assert.equal(thinking, whole.content[0].thinking);
    assert.equal(final.stop_reason, whole.stop_reason);
    assert.deepEqual(final.usage.output_tokens, whole.usage.output_tokens);
    assert.deepEqual(final.usage.cache_read_input_tokens, 30);
  },

  async 'anthropic stream: error event (overloaded) after a delta'({ anthropic }) {
    const seen = [];
    const error = await rejection((async () => {
      for await (const e of await anthropic.messages.create({ model: 'stream-overloaded', max_tokens: 64, messages: userSays, stream: true })) seen.push(e.type);
    })());
    assert.ok(error instanceof Anthropic.APIError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.type ?? error.error?.error?.type, 'overloaded_error');
    assert.equal(seen.at(-1), 'content_block_delta');
  },

  async 'anthropic stream: cut before message_stop'({ anthropic }) {
    const types = [];
    for await (const e of await anthropic.messages.create({ model: 'cut', max_tokens: 64, messages: userSays, stream: true })) types.push(e.type);
    assert.equal(types.at(-1), 'content_block_stop');
    assert.ok(!types.includes('message_stop'));
  },

  async 'anthropic count tokens'({ anthropic }) {
    const r = await anthropic.beta.messages.countTokens({ model: 'claude-sonnet-4-5', messages: userSays, betas: ['files-api-2025-04-14'] });
    assert.equal(r.input_tokens, 42);
  },

  async 'anthropic models: retrieve, adaptive thinking, 404'({ anthropic }) {
    const adaptive = await anthropic.models.retrieve('claude-sonnet-4-6');
    assert.equal(adaptive.capabilities.thinking.types.adaptive.supported, true);
    assert.deepEqual([adaptive.max_input_tokens, adaptive.max_tokens], [200000, 64000]);
    const plain = await anthropic.models.retrieve('claude-sonnet-4-5');
    assert.equal(plain.capabilities.thinking.types.adaptive.supported, false);
    const error = await rejection(anthropic.models.retrieve('claude-missing'));
    assert.ok(error instanceof Anthropic.NotFoundError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.error.error.type, 'not_found_error');
  },

  async 'anthropic message batches: create, retrieve, list, cancel, results as JSON lines'({ anthropic }) {
    const batches = anthropic.beta.messages.batches;
    const created = await batches.create({ requests: [{ custom_id: 'q1', params: { model: 'claude-sonnet-4-5', max_tokens: 64, messages: userSays } }] });
    assert.deepEqual([created.id, created.type, created.processing_status, created.request_counts.processing], ['msgbatch_fake_0001', 'message_batch', 'in_progress', 1]);
    const ended = await batches.retrieve('msgbatch_fake_0001');
    assert.equal(ended.processing_status, 'ended');
    assert.equal(new URL(ended.results_url).pathname, '/v1/messages/batches/msgbatch_fake_0001/results');
    const results = [];
    for await (const line of await batches.results('msgbatch_fake_0001')) results.push(line);
    assert.deepEqual(results.map((r) => [r.custom_id, r.result.type]),
      [['req-succeeded', 'succeeded'], ['req-errored', 'errored'], ['req-canceled', 'canceled'], ['req-expired', 'expired']]);
    assert.equal(results[0].result.message.content[0].text, CLAUDE_TEXT);
    assert.equal(results[1].result.error.error.type, 'invalid_request_error');
    const running = await batches.retrieve('msgbatch_fake_running');
    assert.deepEqual([running.processing_status, running.results_url], ['in_progress', null]);
    assert.match((await rejection(batches.results('msgbatch_fake_running'))).message, /results_url/);
    const page = await batches.list();
    assert.deepEqual(page.data.map((b) => b.processing_status), ['ended', 'in_progress', 'canceling', 'archiving', 'ended']);
    assert.equal(page.has_more, true);
    const canceled = await batches.cancel('msgbatch_fake_0001');
    assert.deepEqual([canceled.processing_status, typeof canceled.cancel_initiated_at], ['canceling', 'string']);
  },

  async 'anthropic files: upload, list over pages, metadata, content bytes, delete, 404'({ anthropic }) {
    const files = anthropic.beta.files;
    const uploaded = await files.upload({ file: await toAnthropicFile(Buffer.from('hello world'), 'notes.txt', { type: 'text/plain' }) });
    const sent = [uploaded.id, uploaded.filename, uploaded.mime_type, uploaded.size_bytes];
    assert.deepEqual(sent, ['file_fake_upload', 'notes.txt', 'text/plain', 11], JSON.stringify(sent));
    const listed = [];
    for await (const file of files.list()) listed.push([file.id, file.mime_type]);
    assert.deepEqual(listed.map(([id]) => id), ['file_fake_0001', 'file_fake_0002', 'file_fake_0003', 'file_fake_0004', 'file_fake_0005']);
    const metadata = await files.retrieveMetadata('file_fake_0001');
    assert.deepEqual([metadata.filename, metadata.mime_type, metadata.downloadable], ['notes.txt', 'text/plain', true]);
    const content = Buffer.from(await (await files.download('file_fake_0001')).arrayBuffer());
    assert.equal(content.length, 36);
    assert.deepEqual([...content.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
    assert.deepEqual([...content.subarray(32)], [0x89, 0xff, 0xfe, 0x00]);
    assert.equal((await files.delete('file_fake_0001')).type, 'file_deleted');
    const error = await rejection(files.retrieveMetadata('file_fake_missing'));
    assert.ok(error instanceof Anthropic.NotFoundError, `got ${error?.constructor?.name}: ${error?.message}`);
  },

  async 'anthropic skills and versions: create, pages, retrieve, delete, errors'({ anthropic }) {
    const skills = anthropic.beta.skills;
    const archive = await toAnthropicFile(Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'binary'), 'pdf-tools.zip', { type: 'application/zip' });
    const created = await skills.create({ display_title: 'PDF tools', files: [archive] });
    assert.deepEqual([created.id, created.type, created.source, created.display_title, created.latest_version],
      ['skill_fake_new', 'skill', 'custom', 'PDF tools', '1759178099999999']);
    const listed = [];
    for await (const skill of skills.list()) listed.push([skill.id, skill.source]);
    assert.deepEqual(listed, [['skill_fake_0001', 'custom'], ['xlsx', 'anthropic'], ['skill_fake_flaky', 'custom']]);
    const skill = await skills.retrieve('skill_fake_0001');
    assert.deepEqual([skill.latest_version, skill.created_at, skill.updated_at], ['1759178010000004', '2025-10-02T10:00:00.000000Z', '2025-10-02T11:00:00.000000Z']);
    const versions = [];
    for await (const version of skills.versions.list('skill_fake_0001')) versions.push(version.version);
    assert.deepEqual(versions, ['1759178010000001', '1759178010000002', '1759178010000003', '1759178010000004']);
    const looping = await skills.versions.list('skill_fake_looping');
    assert.equal((await looping.getNextPage()).next_page, looping.next_page);
    const version = await skills.versions.retrieve('1759178010000001', { skill_id: 'skill_fake_0001' });
    assert.deepEqual([version.skill_id, version.version, version.name, version.description, version.directory],
      ['skill_fake_0001', '1759178010000001', 'pdf-tools', 'Fills and reads PDF forms.', 'pdf-tools']);
    assert.equal((await skills.versions.create('skill_fake_0001', { files: [archive] })).version, '1759178099999999');
    assert.equal((await skills.versions.delete('1759178010000001', { skill_id: 'skill_fake_0001' })).type, 'skill_version_deleted');
    const flaky = await rejection(skills.versions.delete('1759178020000002', { skill_id: 'skill_fake_flaky' }));
    assert.ok(flaky instanceof Anthropic.InternalServerError, `got ${flaky?.constructor?.name}: ${flaky?.message}`);
    const locked = await rejection(skills.versions.delete('1759178040000001', { skill_id: 'skill_fake_locked' }));
    assert.ok(locked instanceof Anthropic.ConflictError, `got ${locked?.constructor?.name}: ${locked?.message}`);
    assert.equal((await skills.delete('skill_fake_0001')).type, 'skill_deleted');
    const missing = await rejection(skills.retrieve('skill_fake_missing'));
    assert.ok(missing instanceof Anthropic.NotFoundError, `got ${missing?.constructor?.name}: ${missing?.message}`);
  },
};

// One call of each kind our Anthropic layer makes. The fixture leaves out the credential and
// version headers: this SDK sends the key as a bearer token and a newer API version, while our
// layer sends `x-api-key` and the pinned 2023-06-01, as the Python SDK the invoker was written
// against does.
const BATCHES_BETA = 'message-batches-2024-09-24';
const FILES_BETA = 'files-api-2025-04-14';
const SKILLS_BETA = 'skills-2025-10-02';
async function recordAnthropicParity(base) {
  const anthropic = new Anthropic({ apiKey: 'sk-ant-fake', baseURL: base, maxRetries: 0, timeout: TIMEOUT_MS, fetch: recordingFetch(['accept', 'anthropic-beta']) });
  const params = {
    model: 'claude-sonnet-4-5',
    messages: userSays,
    system: 'Be brief.',
    betas: ['files-api-2025-04-14', 'skills-2025-10-02'],
    cache_control: { type: 'ephemeral' },
  };
  const calls = [
    ['beta.messages.create', () => anthropic.beta.messages.create({ ...params, max_tokens: 2048 })],
    ['beta.messages.create (stream)', async () => {
      for await (const _ of await anthropic.beta.messages.create({ ...params, max_tokens: 2048, stream: true }));
    }],
    ['beta.messages.count_tokens', () => anthropic.beta.messages.countTokens(params)],
    ['models.retrieve', () => anthropic.models.retrieve('claude-sonnet-4-6')],
    // The Python SDK adds the resource's own beta after the caller's; this SDK sends the list it is
    // given, so it is given both.
    ['beta.messages.batches.create', () => anthropic.beta.messages.batches.create({
      requests: [{ custom_id: 'q1', params: { model: 'claude-sonnet-4-5', max_tokens: 2048, messages: userSays } }],
      betas: ['files-api-2025-04-14', BATCHES_BETA],
    })],
    ['beta.messages.batches.retrieve', () => anthropic.beta.messages.batches.retrieve('msgbatch_fake_0001', { betas: [BATCHES_BETA] })],
    ['beta.messages.batches.list', () => anthropic.beta.messages.batches.list({ betas: [BATCHES_BETA] })],
    ['beta.messages.batches.cancel', () => anthropic.beta.messages.batches.cancel('msgbatch_fake_0001', { betas: [BATCHES_BETA] })],
    ['beta.messages.batches.results', async () => {
      for await (const _ of await anthropic.beta.messages.batches.results('msgbatch_fake_0001', { betas: [BATCHES_BETA] }));
    }],
    ['beta.files.upload', async () => anthropic.beta.files.upload({
      file: await toAnthropicFile(Buffer.from('hello world'), 'notes.txt', { type: 'text/plain' }), betas: [FILES_BETA],
    })],
    ['beta.files.list', async () => {
      for await (const _ of anthropic.beta.files.list({ betas: [FILES_BETA] }));
    }],
    ['beta.files.retrieve_metadata', () => anthropic.beta.files.retrieveMetadata('file_fake_0001', { betas: [FILES_BETA] })],
    ['beta.files.download', async () => (await anthropic.beta.files.download('file_fake_0001', { betas: [FILES_BETA] })).arrayBuffer()],
    ['beta.files.delete', () => anthropic.beta.files.delete('file_fake_0001', { betas: [FILES_BETA] })],
    ['beta.skills.create', async () => anthropic.beta.skills.create({
      display_title: 'PDF tools',
      files: [await toAnthropicFile(Buffer.from('PK'), 'pdf-tools.zip', { type: 'application/zip' })],
      betas: [SKILLS_BETA],
    })],
    ['beta.skills.list', () => anthropic.beta.skills.list({ betas: [SKILLS_BETA] })],
    ['beta.skills.list (page)', () => anthropic.beta.skills.list({ page: 'skills_page_2', betas: [SKILLS_BETA] })],
    ['beta.skills.retrieve', () => anthropic.beta.skills.retrieve('skill_fake_0001', { betas: [SKILLS_BETA] })],
    ['beta.skills.delete', () => anthropic.beta.skills.delete('skill_fake_0001', { betas: [SKILLS_BETA] })],
    ['beta.skills.versions.list', () => anthropic.beta.skills.versions.list('skill_fake_0001', { page: 'versions_page_2', betas: [SKILLS_BETA] })],
    ['beta.skills.versions.create', async () => anthropic.beta.skills.versions.create('skill_fake_0001', {
      files: [await toAnthropicFile(Buffer.from('PK'), 'pdf-tools.zip', { type: 'application/zip' })], betas: [SKILLS_BETA],
    })],
    ['beta.skills.versions.retrieve', () => anthropic.beta.skills.versions.retrieve('1759178010000001', { skill_id: 'skill_fake_0001', betas: [SKILLS_BETA] })],
    ['beta.skills.versions.delete', () => anthropic.beta.skills.versions.delete('1759178010000001', { skill_id: 'skill_fake_0001', betas: [SKILLS_BETA] })],
  ];
  return recordCalls(calls);
}

const googleChecks = {
  async 'google generateContent'({ google }) {
    const r = await google.models.generateContent({ model: GEMINI_MODEL, contents: 'Say something.' });
    assert.equal(r.text, GEMINI_TEXT);
    assert.equal(r.candidates[0].finishReason, 'STOP');
    assert.deepEqual([r.usageMetadata.promptTokenCount, r.usageMetadata.candidatesTokenCount, r.usageMetadata.totalTokenCount], [8, 5, 13]);
  },

  async 'google streamGenerateContent (CRLF)'({ google }) {
    const stream = await google.models.generateContentStream({ model: GEMINI_MODEL, contents: 'Say something.' });
    let text = '';
    let chunks = 0;
    let last;
    for await (const chunk of stream) {
      chunks += 1;
      text += chunk.text;
      last = chunk;
    }
    assert.equal(chunks, 3);
    assert.equal(text, GEMINI_TEXT);
    assert.equal(last.candidates[0].finishReason, 'STOP');
    assert.equal(last.usageMetadata.totalTokenCount, 13);
  },

  async 'google streamGenerateContent after lines the event-stream standard ignores'({ google }) {
    const read = async (model) => {
      let chunks = 0;
      let text = '';
      let last;
      for await (const chunk of await google.models.generateContentStream({ model, contents: 'Say something.' })) {
        chunks += 1;
        text += chunk.text;
        last = chunk;
      }
      return { chunks, text, finish: last.candidates[0].finishReason, usage: last.usageMetadata };
    };
    const opened = await read(GEMINI_IGNORED_LINES_MODEL);
    assert.deepEqual(opened, await read(GEMINI_MODEL));
    assert.equal(opened.text, GEMINI_TEXT);
    assert.equal(opened.finish, 'STOP');
  },

  async 'google 429 resource exhausted'({ google }) {
    const error = await rejection(google.models.generateContent({ model: 'rate-limited', contents: 'Say something.' }));
    assert.ok(error instanceof ApiError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.status, 429);
    assert.match(error.message, /RESOURCE_EXHAUSTED/);
  },

  async 'google generateContent and 503 unavailable after a UTF-8 byte-order mark'({ google }) {
    const generate = (model) => google.models.generateContent({ model, contents: 'Say something.' });
    const read = (r) => ({ text: r.text, candidates: r.candidates, usage: r.usageMetadata, responseId: r.responseId });
    const bom = read(await generate('gemini-bom-reply'));
    assert.deepEqual(bom, read(await generate(GEMINI_MODEL)));
    assert.equal(bom.text, GEMINI_TEXT);
    for (const call of [generate, (model) => google.models.generateContentStream({ model, contents: 'Say something.' })]) {
      const seen = await sameErrorAfterAMark(call, 'gemini-unavailable', 'gemini-bom-unavailable');
      assert.equal(seen.class, 'ApiError');
      assert.equal(seen.status, 503);
      assert.deepEqual(JSON.parse(seen.message).error,
        { code: 503, message: 'The model is overloaded. Please try again later.', status: 'UNAVAILABLE' });
    }
  },

  async 'google 429 with the wait in a RetryInfo'({ google }) {
    for (const stream of [false, true]) {
      const call = stream
        ? google.models.generateContentStream({ model: 'rate-limited-retry-info', contents: 'Say something.' })
        : google.models.generateContent({ model: 'rate-limited-retry-info', contents: 'Say something.' });
      const error = await rejection(call);
      assert.ok(error instanceof ApiError, `got ${error?.constructor?.name}: ${error?.message}`);
      assert.equal(error.status, 429);
      // The SDK keeps the error object as its message's JSON: the details are read from there.
      const body = JSON.parse(error.message);
      const retryInfo = body.error.details.find((d) => d['@type'] === 'type.googleapis.com/google.rpc.RetryInfo');
      assert.equal(retryInfo.retryDelay, '34.4s');
    }
  },

  async 'google generateContent (every part kind, grounding, full usage)'({ google }) {
    const r = await google.models.generateContent({ model: 'gemini-rich', contents: 'Say something.' });
    checkRich(r.candidates[0].content.parts, r);
    assert.equal(r.candidates[0].groundingMetadata.groundingChunks.length, 2);
  },

  async 'google streamGenerateContent (every part kind, split UTF-8)'({ google }) {
    const stream = await google.models.generateContentStream({ model: 'gemini-rich', contents: 'Say something.' });
    const parts = [];
    let last;
    for await (const chunk of stream) {
      parts.push(...chunk.candidates[0].content.parts);
      last = chunk;
    }
    // The stream cuts the text in two; joined, the parts are the standard reply's.
    const joined = [];
    for (const part of parts) {
      const plain = Object.keys(part).length === 1 && typeof part.text === 'string';
      const previous = joined.at(-1);
      if (plain && previous && Object.keys(previous).length === 1 && typeof previous.text === 'string') previous.text += part.text;
      else joined.push({ ...part });
    }
    checkRich(joined, last);
  },

  async 'google inline image, blocked prompt, missing usage'({ google }) {
    const image = await google.models.generateContent({ model: 'gemini-2.5-flash-image', contents: 'Draw.' });
    const imageParts = image.candidates[0].content.parts;
    assert.equal(imageParts[0].text, 'A tiny image.');
    assert.equal(imageParts[1].inlineData.mimeType, 'image/png');
    assert.equal(Buffer.from(imageParts[1].inlineData.data, 'base64').subarray(1, 4).toString(), 'PNG');
    const untyped = await google.models.generateContent({ model: 'gemini-2.5-flash-image-untyped', contents: 'Draw.' });
    const untypedParts = untyped.candidates[0].content.parts;
    assert.equal(untypedParts[0].text, 'Untyped bytes.');
    assert.equal(Buffer.from(untypedParts[1].inlineData.data, 'base64').toString('hex'), '0000feffffa3c302');
    const blocked = await google.models.generateContent({ model: 'gemini-blocked', contents: 'Say something.' });
    assert.equal(blocked.candidates, undefined);
    assert.equal(blocked.promptFeedback.blockReason, 'SAFETY');
    assert.equal(blocked.promptFeedback.blockReasonMessage, 'The prompt was blocked.');
    const noUsage = await google.models.generateContent({ model: 'gemini-no-usage', contents: 'Say something.' });
    assert.equal(noUsage.text, 'No usage here.');
    assert.equal(noUsage.usageMetadata, undefined);
    assert.equal(noUsage.candidates[0].finishReason, 'MAX_TOKENS');
    // The reply also carries "finishMessage", which this SDK's Gemini API reader leaves out.
    // Their streams: the blocked prompt as one chunk, the text in pieces and still no usage.
    const blockedChunks = [];
    for await (const chunk of await google.models.generateContentStream({ model: 'gemini-blocked', contents: 'Say something.' })) {
      blockedChunks.push(chunk);
    }
    assert.equal(blockedChunks.length, 1);
    assert.equal(blockedChunks[0].candidates, undefined);
    assert.equal(blockedChunks[0].promptFeedback.blockReason, 'SAFETY');
    assert.equal(blockedChunks[0].promptFeedback.blockReasonMessage, 'The prompt was blocked.');
    const noUsageTexts = [];
    let noUsageLast;
    for await (const chunk of await google.models.generateContentStream({ model: 'gemini-no-usage', contents: 'Say something.' })) {
      noUsageTexts.push(chunk.text);
      assert.equal(chunk.usageMetadata, undefined);
      noUsageLast = chunk;
    }
    assert.equal(noUsageTexts.join(''), 'No usage here.');
    assert.equal(noUsageLast.candidates[0].finishReason, 'MAX_TOKENS');
  },

  async 'google usage the usage record refuses (standard, stream, batch result)'({ google }) {
    const expected = {
      'gemini-usage-cached-above-prompt': { promptTokenCount: 10, candidatesTokenCount: 5, cachedContentTokenCount: 30 },
      'gemini-usage-negative-candidates': { promptTokenCount: 8, candidatesTokenCount: -5, thoughtsTokenCount: 10 },
    };
    const pick = (usage, counts) => Object.fromEntries(Object.keys(counts).map((key) => [key, usage[key]]));
    for (const [model, counts] of Object.entries(expected)) {
      const whole = await google.models.generateContent({ model, contents: 'Say something.' });
      assert.equal(whole.text, GEMINI_TEXT, model);
      assert.deepEqual(pick(whole.usageMetadata, counts), counts, model);
      let text = '';
      let last;
      for await (const chunk of await google.models.generateContentStream({ model, contents: 'Say something.' })) {
        text += chunk.text;
        last = chunk;
      }
      assert.equal(text, GEMINI_TEXT, model);
      assert.equal(last.candidates[0].finishReason, 'STOP', model);
      assert.deepEqual(pick(last.usageMetadata, counts), counts, model);
      // A batch request naming the model is answered with its usage.
      const job = await google.batches.create({ model: GEMINI_MODEL, src: [{ contents: [{ role: 'user', parts: [{ text: model }] }] }] });
      await google.batches.get({ name: job.name });
      const done = await google.batches.get({ name: job.name });
      const [result] = done.dest.inlinedResponses;
      assert.equal(result.response.text, `Answer: ${model}`);
      assert.deepEqual(pick(result.response.usageMetadata, counts), counts, model);
    }
  },

  async 'google structured answer, fenced and cut across two chunks'({ google }) {
    const config = { responseMimeType: 'application/json' };
    const whole = await google.models.generateContent({ model: 'gemini-structured', contents: 'Weather?', config });
    assert.equal(whole.text, GEMINI_STRUCTURED_TEXT);
    const pieces = [];
    for await (const chunk of await google.models.generateContentStream({ model: 'gemini-structured', contents: 'Weather?', config })) {
      pieces.push(chunk.text);
    }
    assert.equal(pieces.length, 2);
    assert.equal(pieces.join(''), GEMINI_STRUCTURED_TEXT);
  },

  async 'google error object inside a stream'({ google }) {
    const stream = await google.models.generateContentStream({ model: 'gemini-stream-error', contents: 'Say something.' });
    const texts = [];
    const error = await rejection((async () => {
      for await (const chunk of stream) texts.push(chunk.text);
    })());
    assert.deepEqual(texts, ['Gemini ']);
    assert.ok(error instanceof ApiError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.status, 500);
  },

  async 'google 400, countTokens, models.get'({ google }) {
    const error = await rejection(google.models.generateContent({ model: 'bad-request', contents: 'Say something.' }));
    assert.ok(error instanceof ApiError);
    assert.equal(error.status, 400);
    assert.match(error.message, /INVALID_ARGUMENT/);
    const streamError = await rejection(google.models.generateContentStream({ model: 'bad-request', contents: 'Say something.' }));
    assert.ok(streamError instanceof ApiError);
    assert.equal(streamError.status, 400);
    const count = await google.models.countTokens({ model: GEMINI_MODEL, contents: 'Say something.' });
    assert.equal(count.totalTokens, 8);
    const model = await google.models.get({ model: GEMINI_MODEL });
    assert.deepEqual([model.inputTokenLimit, model.outputTokenLimit], [1048576, 65536]);
  },

  async 'google files: resumable upload in chunks, processing to ACTIVE and FAILED, pages, delete'({ google }) {
    // Two chunks of the SDK's 8 MiB; the upload URL names another origin, which the SDK moves
    // onto its base URL as our layer does.
    const big = new Blob([Buffer.alloc(9 * 1024 * 1024, 7)], { type: 'video/mp4' });
    const file = await google.files.upload({ file: big, config: { mimeType: 'video/mp4' } });
    assert.match(file.name, /^files\/file-\d+$/);
    assert.equal(file.state, 'PROCESSING');
    assert.equal(file.sizeBytes, String(9 * 1024 * 1024));
    const states = [];
    for (let i = 0; i < 2; i += 1) states.push((await google.files.get({ name: file.name })).state);
    assert.deepEqual(states, ['PROCESSING', 'ACTIVE']);
    const broken = await google.files.upload({ file: new Blob(['x'], { type: 'video/x-broken' }), config: { mimeType: 'video/x-broken' } });
    const failed = await google.files.get({ name: broken.name });
    assert.equal(failed.state, 'FAILED');
    assert.equal(failed.error.message, 'The video could not be decoded.');
    const names = [];
    for await (const f of await google.files.list({ config: { pageSize: 2 } })) names.push(f.name);
    assert.ok(names.includes(file.name) && names.includes(broken.name), names.join(','));
    await google.files.delete({ name: file.name });
    const gone = await rejection(google.files.get({ name: file.name }));
    assert.equal(gone.status, 404);
  },

  async 'google batches: inlined requests and responses keyed by metadata, states, pages, cancel'({ google }) {
    const job = await google.batches.create({
      model: GEMINI_MODEL,
      src: [
        { contents: [{ role: 'user', parts: [{ text: 'first' }] }], metadata: { key: 'a' } },
        { contents: [{ role: 'user', parts: [{ text: 'fail' }] }], metadata: { key: 'b' } },
      ],
    });
    assert.equal(job.state, 'JOB_STATE_PENDING');
    assert.equal((await google.batches.get({ name: job.name })).state, 'JOB_STATE_RUNNING');
    const done = await google.batches.get({ name: job.name });
    assert.equal(done.state, 'JOB_STATE_SUCCEEDED');
    const [first, second] = done.dest.inlinedResponses;
    assert.equal(first.response.text, 'Answer: first');
    assert.deepEqual(first.metadata, { key: 'a' });
    assert.equal(second.error.code, 400);
    assert.deepEqual(second.metadata, { key: 'b' });
    const other = await google.batches.create({ model: GEMINI_MODEL, src: [{ contents: [{ role: 'user', parts: [{ text: 'x' }] }] }] });
    await google.batches.cancel({ name: other.name });
    assert.equal((await google.batches.get({ name: other.name })).state, 'JOB_STATE_CANCELLED');
    const names = [];
    for await (const b of await google.batches.list({ config: { pageSize: 2 } })) names.push(b.name);
    assert.ok(names.includes(job.name) && names.includes(other.name), names.join(','));
  },

  async 'google file-search stores: create, upload with its operation, pages, forced delete'({ google }) {
    const store = await google.fileSearchStores.create({ config: { displayName: 'docs' } });
    assert.match(store.name, /^fileSearchStores\/store-\d+$/);
    assert.equal(store.displayName, 'docs');
    const quick = await google.fileSearchStores.uploadToFileSearchStore({
      fileSearchStoreName: store.name, file: new Blob(['plain'], { type: 'text/plain' }), config: { mimeType: 'text/plain' },
    });
    assert.equal(quick.done, true);
    assert.match(quick.response.documentName, /\/documents\//);
    const slow = await google.fileSearchStores.uploadToFileSearchStore({
      fileSearchStoreName: store.name, file: new Blob(['broken'], { type: 'video/x-broken' }), config: { mimeType: 'video/x-broken' },
    });
    assert.ok(!slow.done);
    const finished = await google.operations.get({ operation: slow });
    assert.equal(finished.done, true);
    assert.equal(finished.error.message, 'The document could not be parsed.');
    const names = [];
    for await (const s of await google.fileSearchStores.list({ config: { pageSize: 2 } })) names.push(s.name);
    assert.ok(names.includes(store.name), names.join(','));
    await google.fileSearchStores.delete({ name: store.name, config: { force: true } });
  },

  async 'google embedContent on every route'({ base }) {
    // The fake's vector for the content at position i with p parts: i + 1 + 0.125 j + 0.0625 p.
    const expected = (i, parts, dims) => Array.from({ length: dims }, (_, j) => i + 1 + 0.125 * j + 0.0625 * parts);
    const results = {};
    for (const [label, call] of googleEmbedCalls(googleEmbedClients(base))) results[label] = await call();
    assert.deepEqual(results['gemini batchEmbedContents'].embeddings.map((e) => e.values), [expected(0, 1, 3), expected(1, 1, 3)]);
    assert.deepEqual(results['gemini batchEmbedContents (mixed content)'].embeddings.map((e) => e.values),
      [expected(0, 1, 4), expected(1, 2, 4)]);
    const single = results['vertex embedContent'];
    assert.deepEqual(single.embeddings.map((e) => e.values), [expected(0, 1, 3)]);
    assert.equal(single.embeddings[0].statistics.tokenCount, 3);
    assert.deepEqual(results['vertex batchEmbedContents'].embeddings.map((e) => e.values), [expected(0, 1, 3), expected(1, 2, 3)]);
    const predicted = results['vertex predict'];
    assert.deepEqual(predicted.embeddings.map((e) => e.values), [expected(0, 1, 3), expected(1, 1, 3)]);
    assert.equal(predicted.embeddings[1].statistics.tokenCount, 2);
    assert.equal(predicted.metadata.billableCharacterCount, 10);
    const { google } = googleEmbedClients(base);
    const error = await rejection(google.models.embedContent({ model: 'rate-limited', contents: googleTextContents() }));
    assert.ok(error instanceof ApiError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.status, 429);
  },

  async 'huggingface featureExtraction (pooled, batched, per token, overloaded)'({ base }) {
    const hf = new HfInferenceClient('hf_fake_token');
    // Without retry_on_error: false the SDK repeats a 503 until it gets another answer.
    const extract = (path) => hf.featureExtraction({ model: HF_MODEL, endpointUrl: `${base}${path}`, inputs: 'abc' },
      { retry_on_error: false });
    // The fake's vector for a text: its length, its first byte over 100, then 0.25.
    assert.deepEqual(await extract('/hf/pooled'), [3, 0.97, 0.25]);
    assert.deepEqual(await extract('/hf/batched'), [[3, 0.97, 0.25]]);
    assert.deepEqual(await extract('/hf/tokens'), [[3], [0.97], [0.25]]);
    const error = await rejection(extract('/hf/overloaded'));
    assert.ok(error instanceof InferenceClientProviderApiError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.httpResponse.status, 503);
    assert.match(error.message, /Model is overloaded/);
  },

  async 'google Vertex AI generateContent'({ base }) {
    const vertex = new GoogleGenAI({
      vertexai: true,
      project: 'fake-project',
      location: 'us-central1',
      googleAuthOptions: { authClient: fakeAuthClient },
      httpOptions: { baseUrl: base, timeout: TIMEOUT_MS },
    });
    const r = await vertex.models.generateContent({ model: GEMINI_MODEL, contents: 'Say something.' });
    assert.equal(r.text, GEMINI_TEXT);
  },
};

// Vertex AI through the SDK without a real OAuth flow: an auth client that hands out the fake
// server's token.
const fakeAuthClient = {
  async getRequestHeaders() {
    return new Headers({ authorization: 'Bearer ya29.fake-access-token-0001' });
  },
};

function checkRich(parts, response) {
  assert.deepEqual(parts.map((p) => Object.keys(p).sort().join('+')), [
    'text+thought', 'text', 'functionCall+thoughtSignature', 'executableCode', 'codeExecutionResult', 'text',
  ]);
  assert.equal(parts[1].text, 'Grüße, here is the weather.');
  assert.deepEqual(parts[2].functionCall, { name: 'get_weather', args: { city: 'Paris' } });
  assert.equal(Buffer.from(parts[2].thoughtSignature, 'base64').toString(), 'sig-get-weather');
  assert.equal(parts[3].executableCode.code, 'print(1 + 1)');
  assert.equal(parts[4].codeExecutionResult.output, '2\n');
  assert.equal(response.candidates[0].finishReason, 'STOP');
  const u = response.usageMetadata;
  assert.deepEqual([u.promptTokenCount, u.toolUsePromptTokenCount, u.cachedContentTokenCount, u.candidatesTokenCount, u.thoughtsTokenCount],
    [100, 20, 30, 50, 10]);
  const chunks = response.candidates[0].groundingMetadata.groundingChunks;
  assert.equal(chunks[0].web.uri, 'https://example.com/paris');
  assert.equal(chunks[1].retrievedContext.text, 'Paris: sunny, 21 C.');
}

// The certificate names 127.0.0.1; one for another host must be refused by every SDK.
const wrongHostChecks = {
  async 'openai refuses a certificate for another host'({ openai }) {
    const error = await rejection(openai.chat.completions.create({ model: 'gpt-4o-mini', messages: userSays }));
    assert.ok(error instanceof OpenAI.APIConnectionError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.ok(causeCodes(error).includes('ERR_TLS_CERT_ALTNAME_INVALID'), `causes: ${causeCodes(error)}`);
  },
  async 'anthropic refuses a certificate for another host'({ anthropic }) {
    const error = await rejection(anthropic.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages: userSays }));
    assert.ok(error instanceof Anthropic.APIConnectionError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.ok(causeCodes(error).includes('ERR_TLS_CERT_ALTNAME_INVALID'), `causes: ${causeCodes(error)}`);
  },
  async 'google refuses a certificate for another host'({ google }) {
    const error = await rejection(google.models.generateContent({ model: GEMINI_MODEL, contents: 'Say something.' }));
    assert.ok(causeCodes(error).includes('ERR_TLS_CERT_ALTNAME_INVALID'), `causes: ${causeCodes(error)}: ${error?.message}`);
  },
};

const providerChecks = { ...openaiChecks, ...openaiApiChecks, ...anthropicChecks, ...googleChecks };
// Gemini Live over ws:// and wss:// (google_live.mjs).
Object.assign(providerChecks, googleLiveChecks(fakeAuthClient, TIMEOUT_MS));
const runs = [
  ['http', `http://127.0.0.1:${ports.http}`, providerChecks],
  ['https', `https://127.0.0.1:${ports.https}`, providerChecks],
  ['https', `https://127.0.0.1:${ports.https_wrong_host}`, wrongHostChecks],
];

let passed = 0;
let failed = 0;
// Runs one check and counts it: "ok" with the check's note (what it returns, when anything), or
// "FAIL" with the first `stackLines` lines of the error.
async function report(label, check, stackLines = 12) {
  try {
    const note = await check();
    passed += 1;
    console.log(`ok    ${label}${note === undefined ? '' : ` (${note})`}`);
  } catch (error) {
    failed += 1;
    const detail = (error?.stack ?? String(error)).split('\n').slice(0, stackLines).join('\n      ');
    console.log(`FAIL  ${label}\n      ${detail}`);
  }
}
for (const [scheme, base, checks] of runs) {
  const c = { ...clients(base), base };
  for (const [name, check] of Object.entries(checks)) {
    await report(`${scheme.padEnd(5)} ${name}`, async () => { await check(c); }, 4);
  }
}
// Request parity: what the SDKs send must be what the committed fixtures say (the C++ tests
// compare our layers' requests with them). SDK_CHECK_UPDATE_FIXTURE=1 writes them afresh.
for (const [label, fixture, record] of [
  ['http  openai request parity fixture', PARITY_FIXTURE, recordParity],
  ['http  openai chat invoker request parity fixture', CHAT_LM_PARITY_FIXTURE, recordChatParity],
  ['http  anthropic request parity fixture', ANTHROPIC_PARITY_FIXTURE, recordAnthropicParity],
  ['http  google request parity fixture', GOOGLE_PARITY_FIXTURE, recordGoogleParity],
  ['http  google embed request parity fixture', GOOGLE_EMBED_PARITY_FIXTURE, recordGoogleEmbedParity],
  ['http  google live request parity fixture', new URL('../data/google_client/live_sdk_requests.json', import.meta.url),
    (base) => recordGoogleLiveParity(base, fakeAuthClient, TIMEOUT_MS)],
  ['http  huggingface request parity fixture', HUGGINGFACE_PARITY_FIXTURE, recordHuggingFaceParity],
]) {
  await report(label, async () => { matchFixture(fixture, await record(`http://127.0.0.1:${ports.http}`)); });
}
// The bodies the OpenAI invoker sends for a representative set of conversations (committed by the
// C++ invoker tests, tests/zintra_ridizirad/lm_invoker/openai/): the SDK, given each as the
// parameters of the same call, must send exactly that body, and parse the fake's reply to it.
{
  await report('http  openai invoker request bodies', async () => {
    const bodies = JSON.parse(readFileSync(new URL('../data/openai_lm/request_bodies.json', import.meta.url), 'utf8'));
    const sent = [];
    const bodyFetch = async (input, init) => {
      const request = new Request(input, init);
      sent.push(JSON.parse(await request.clone().text()));
      return loopbackFetch(request);
    };
    const openai = new OpenAI({ apiKey: 'sk-fake', baseURL: `http://127.0.0.1:${ports.http}/v1`, maxRetries: 0, timeout: TIMEOUT_MS, fetch: bodyFetch });
    for (const [name, { path, body }] of Object.entries(bodies)) {
      sent.length = 0;
      if (path === '/v1/responses/input_tokens') {
        assert.equal(typeof (await openai.responses.inputTokens.count(body)).input_tokens, 'number', name);
      } else if (body.stream) {
        let last;
        for await (const e of await openai.responses.create(body)) last = e.type;
        assert.equal(last, 'response.completed', name);
      } else {
        assert.equal((await openai.responses.create(body)).status, 'completed', name);
      }
      assert.deepEqual(sent, [body], name);
    }
    return Object.keys(bodies).length;
  });
}
// The bodies the Anthropic invoker sends for a representative set of calls (committed by the C++
// invoker tests, tests/zintra_ridizirad/lm_invoker/anthropic/): the SDK, given each body as the
// parameters of the same call with the betas of our header as `betas`, must send exactly that
// body and that header, and parse the fake's reply. The SDK adds the token-counting beta to a
// count by itself, so a count's parameters leave it out.
{
  await report('http  anthropic invoker request bodies', async () => {
    const bodies = JSON.parse(readFileSync(new URL('../data/anthropic_lm/request_bodies.json', import.meta.url), 'utf8'));
    const sent = [];
    const bodyFetch = async (input, init) => {
      const request = new Request(input, init);
      sent.push({ anthropic_beta: request.headers.get('anthropic-beta'), body: JSON.parse(await request.clone().text()) });
      return loopbackFetch(request);
    };
    const anthropic = new Anthropic({ apiKey: 'sk-ant-fake', baseURL: `http://127.0.0.1:${ports.http}`, maxRetries: 0, timeout: TIMEOUT_MS, fetch: bodyFetch });
    for (const [name, { path, anthropic_beta, body }] of Object.entries(bodies)) {
      sent.length = 0;
      const betas = anthropic_beta ? anthropic_beta.split(',') : undefined;
      if (path === '/v1/messages/count_tokens') {
        const params = { ...body, betas: betas.filter((b) => b !== 'token-counting-2024-11-01') };
        assert.equal(typeof (await anthropic.beta.messages.countTokens(params)).input_tokens, 'number', name);
      } else if (body.stream) {
        let last;
        for await (const e of await anthropic.beta.messages.create({ ...body, betas })) last = e.type;
        assert.equal(last, 'message_stop', name);
      } else {
        assert.equal((await anthropic.beta.messages.create({ ...body, betas })).type, 'message', name);
      }
      assert.deepEqual(sent, [{ anthropic_beta, body }], name);
    }
    return Object.keys(bodies).length;
  });
}
// The Sheets API v4 client (googleapis' generated sheets_v4, as @googleapis/sheets ships it) against
// the catalogs' sheet fake (tests/support/sheets_fake.hpp): it must parse the fake's replies and
// ask for the very paths and queries that the loader's tests assert (tests/zintra_ridizirad/catalog/).
{
  await report('http  sheets loader requests and replies', async () => {
    const seen = [];
    const recordingSheetsFetch = (input, init) => {
      const request = new Request(input, init);
      const url = new URL(request.url);
      seen.push(url.pathname + url.search);
      return loopbackFetch(request);
    };
    const client = sheetsApi({ version: 'v4', rootUrl: `http://127.0.0.1:${ports.http}/` });
    const options = {
      headers: { Authorization: 'Bearer ya29.sheets-fake-token-0001' },
      fetchImplementation: recordingSheetsFetch,
      retry: false,
    };
    const meta = await client.spreadsheets.get({ spreadsheetId: 'sheet-1', fields: 'sheets.properties(sheetId,title)' }, options);
    assert.deepEqual(meta.data.sheets.map((sheet) => [sheet.properties.sheetId ?? 0, sheet.properties.title]),
      [[0, 'Main'], [42, "Bob's list 1"]]);
    const values = await client.spreadsheets.values.get(
      { spreadsheetId: 'sheet-1', range: "'Bob''s list 1'", valueRenderOption: 'FORMATTED_VALUE' }, options);
    assert.deepEqual(values.data.values, [['name'], ['n']]);
    assert.deepEqual(seen, [
      '/v4/spreadsheets/sheet-1?fields=sheets.properties%28sheetId%2Ctitle%29',
      '/v4/spreadsheets/sheet-1/values/%27Bob%27%27s%20list%201%27?valueRenderOption=FORMATTED_VALUE',
    ]);
  });
}
// Our JWE tokens: tests/data/jwe/tokens.json holds one per alg and enc pair, which the C++ tests
// (tests/zintra_ridizirad/utils/jwe_test.cpp) reproduce byte for byte from the same random values.
// npm's jose must decrypt each to the same claims and protected header: the spaced header text of
// "dir" and AES key wrap, zero-padded keys, and GCMKW's "iv" and "tag" in the protected header.
{
  await report('local jose decrypts our JWE tokens', async () => {
    const { compactDecrypt, base64url } = await import('jose');
    const tokens = JSON.parse(readFileSync(new URL('../data/jwe/tokens.json', import.meta.url), 'utf8'));
    for (const t of tokens) {
      const pair = `${t.alg} + ${t.enc}`;
      const { plaintext, protectedHeader } = await compactDecrypt(t.token, base64url.decode(t.key));
      assert.equal(new TextDecoder().decode(plaintext), t.plaintext, pair);
      const { iv, tag, ...rest } = protectedHeader;
      assert.deepEqual(rest, JSON.parse(t.header), pair);
      assert.equal(iv !== undefined && tag !== undefined, t.alg.endsWith('GCMKW'), pair);
    }
    return tokens.length;
  });
}
// Our Pipecat audio frames: the goldens of tests/data/pipecat/golden.json marked
// encoder_gives_these_bytes are what our encoder writes (the C++ tests check it). The Pipecat
// client's own protobuf-ts serializer (its schema has cases 1 to 4 only) must read each as an
// audio frame holding the same samples.
{
  await report('local pipecat client reads our audio frames', async () => {
    const { ProtobufFrameSerializer } = await import('@pipecat-ai/websocket-transport');
    const serializer = new ProtobufFrameSerializer();
    const goldens = JSON.parse(readFileSync(new URL('../data/pipecat/golden.json', import.meta.url), 'utf8'));
    const ours = goldens.filter((g) => g.encoder_gives_these_bytes);
    assert.ok(ours.length >= 3);
    for (const g of ours) {
      const frame = await serializer.deserialize(new Blob([Buffer.from(g.bytes, 'hex')]));
      assert.equal(frame.type, 'audio', g.name);
      const samples = Buffer.from(frame.audio.buffer, frame.audio.byteOffset, frame.audio.byteLength);
      assert.equal(samples.toString('hex'), g.audio.bytes, g.name);
    }
    return ours.length;
  });
}
// The fake Pipecat agent's replies (tests/zintra_ridizirad/realtime_session/pipecat): the Pipecat
// client reads its message frame as the message our session passes on as output text, and its
// 24 kHz audio frame as the samples our session passes on unchanged.
{
  await report('local pipecat client reads the fake agent frames', async () => {
    const { ProtobufFrameSerializer } = await import('@pipecat-ai/websocket-transport');
    const serializer = new ProtobufFrameSerializer();
    const goldens = JSON.parse(readFileSync(new URL('../data/pipecat/golden.json', import.meta.url), 'utf8'));
    const byName = (name) => goldens.find((g) => g.name === name);
    const message = byName('message with data');
    const read = await serializer.deserialize(new Blob([Buffer.from(message.bytes, 'hex')]));
    assert.equal(read.type, 'message');
    assert.deepEqual(read.message, JSON.parse(message.message_data));
    const audio = byName('audio with every field set');
    const frame = await serializer.deserialize(new Blob([Buffer.from(audio.bytes, 'hex')]));
    assert.equal(frame.type, 'audio');
    const samples = Buffer.from(frame.audio.buffer, frame.audio.byteOffset, frame.audio.byteLength);
    assert.equal(samples.toString('hex'), audio.audio.bytes);
    return 2;
  });
}
// Our LiveKit access tokens: livekit_token_tool (tests/sdk_check/livekit_token.cpp) prints the
// token the LiveKit realtime session signs for the given settings. livekit-server-sdk's
// TokenVerifier must accept it (signature, issuer, lifetime), and its identity and grant must be
// those the SDK's own AccessToken writes for the same participant and room.
{
  await report('local livekit-server-sdk verifies our access tokens', async () => {
    const tool = process.env.LIVEKIT_TOKEN_TOOL;
    assert.ok(tool, 'LIVEKIT_TOKEN_TOOL names the token tool');
    const { execFileSync } = await import('node:child_process');
    const { AccessToken, TokenVerifier } = await import('livekit-server-sdk');
    const cases = [
      ['APIkey123', 'secret-of-the-livekit-server-0123456789', 'room-1', 'user-1'],
      ['k', 's', 'räum ☃ "quoted"', 'ïdentity/with\\slash'],
    ];
    for (const [apiKey, apiSecret, room, identity] of cases) {
      const ours = execFileSync(tool, [apiKey, apiSecret, room, identity], { encoding: 'utf8' }).trim();
      const claims = await new TokenVerifier(apiKey, apiSecret).verify(ours);
      const sdk = new AccessToken(apiKey, apiSecret, { identity });
      sdk.addGrant({ roomJoin: true, room });
      const theirs = await new TokenVerifier(apiKey, apiSecret).verify(await sdk.toJwt());
      assert.equal(claims.sub, theirs.sub, room);
      assert.deepEqual(claims.video, theirs.video, room);
      assert.equal(claims.iss, apiKey);
      assert.equal(claims.exp - claims.nbf, theirs.exp - theirs.nbf);
      assert.ok(Math.abs(claims.nbf - theirs.nbf) <= 5);
      await assert.rejects(new TokenVerifier(apiKey, `${apiSecret}x`).verify(ours));
    }
    return cases.length;
  });
}
// Amazon Bedrock through the AWS SDK for JavaScript v3 (tests/sdk_check/bedrock.mjs), and the
// SigV4 goldens of the official signer (tests/sdk_check/aws_sigv4_goldens.mjs).
{
  const { runBedrockLeg } = await import('./bedrock.mjs');
  await runBedrockLeg(ports, (label, check) => report(label, async () => { await check(); }));
}
// Cohere's v2 embed through the cohere-ai SDK (tests/sdk_check/cohere.mjs).
{
  const { runCohereLeg } = await import('./cohere.mjs');
  await runCohereLeg(ports, (label, check) => report(label, async () => { await check(); }));
}
// Voyage AI's embedding endpoints through the voyageai SDK (tests/sdk_check/voyage.mjs).
{
  const { runVoyageLeg } = await import('./voyage.mjs');
  await runVoyageLeg(ports, (label, check) => report(label, async () => { await check(); }));
}
// Datasaur deployments through the openai SDK (tests/sdk_check/datasaur.mjs).
{
  const { runDatasaurLeg } = await import('./datasaur.mjs');
  await runDatasaurLeg(ports, (label, check) => report(label, async () => { await check(); }));
}
// The Portkey gateway through the portkey-ai SDK (tests/sdk_check/portkey.mjs).
{
  const { runPortkeyLeg } = await import('./portkey.mjs');
  await runPortkeyLeg(ports, (label, check) => report(label, async () => { await check(); }));
}
// The System One decision call through OpenRouter's SDK (tests/sdk_check/openrouter.mjs).
{
  const { runOpenRouterLeg } = await import('./openrouter.mjs');
  await runOpenRouterLeg(ports, (label, check) => report(label, async () => { await check(); }));
}
// TwelveLabs' embedding endpoints through the twelvelabs-js SDK (tests/sdk_check/twelvelabs.mjs).
{
  const { runTwelveLabsLeg } = await import('./twelvelabs.mjs');
  await runTwelveLabsLeg(ports, (label, check) => report(label, async () => { await check(); }));
}
// xAI's gRPC API through @grpc/grpc-js (tests/sdk_check/xai.mjs); SDK_FAKE_SERVER names the
// sdk_fake_server binary, which also plays our xAI client.
{
  const { runXaiLeg } = await import('./xai.mjs');
  await runXaiLeg(ports, (label, check) => report(label, async () => { await check(); }), process.env.SDK_FAKE_SERVER);
}
// The OpenAI Realtime API's websocket through the openai SDK's OpenAIRealtimeWS
// (tests/sdk_check/openai_realtime.mjs).
{
  const { runOpenAIRealtimeLeg } = await import('./openai_realtime.mjs');
  await runOpenAIRealtimeLeg(ports, (label, check) => report(label, check));
}
console.log(`sdk-check: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
