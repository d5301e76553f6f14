// Talks to sdk_fake_server with the providers' official SDKs and checks that they parse its
// replies: texts assembled from streams, usage numbers, embedding vectors, and the error class and
// status each SDK raises for the error replies. Run by scripts/sdk-check.sh.
//
//   node check.mjs '{"http":PORT,"https":PORT,"https_wrong_host":PORT}'
//
// TLS checks need NODE_EXTRA_CA_CERTS naming the test CA that the server wrote, so that the SDKs
// verify the server as they would a provider. Prints one line per check and a closing
// "N passed, N failed"; exits non-zero on any failure.

import assert from 'node:assert/strict';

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
const { default: OpenAI } = await import('openai');
const { default: Anthropic } = await import('@anthropic-ai/sdk');
const { GoogleGenAI, ApiError } = await import('@google/genai');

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

const clients = (base) => ({
  openai: new OpenAI({ apiKey: 'sk-fake', baseURL: `${base}/v1`, maxRetries: 0, timeout: TIMEOUT_MS, fetch: loopbackFetch }),
  anthropic: new Anthropic({ apiKey: 'sk-ant-fake', baseURL: base, maxRetries: 0, timeout: TIMEOUT_MS, fetch: loopbackFetch }),
  google: new GoogleGenAI({ apiKey: 'fake-google-key', vertexai: false, httpOptions: { baseUrl: base, apiVersion: 'v1beta', timeout: TIMEOUT_MS } }),
});

// What the server sends (see sdk_fake_server.cpp).
const RESPONSES_TEXT = 'The fake server speaks Responses.';
const CHAT_TEXT = 'Chat chunks arrive in order.';
const CLAUDE_TEXT = 'Grüße aus dem Testnetz.';
const GEMINI_TEXT = 'Gemini streams with CRLF.';
const GEMINI_MODEL = 'gemini-2.0-flash';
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

  async 'openai chat stream (helper)'({ openai }) {
    const stream = openai.chat.completions.stream({ model: 'gpt-4o-mini', messages: userSays, stream_options: { include_usage: true } });
    const final = await stream.finalChatCompletion();
    assert.equal(final.choices[0].message.content, CHAT_TEXT);
    assert.equal(final.choices[0].finish_reason, 'stop');
    assert.equal(final.usage.completion_tokens, 4);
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

  async 'openai 429 rate limit'({ openai }) {
    const error = await rejection(openai.chat.completions.create({ model: 'rate-limited', messages: userSays }));
    assert.ok(error instanceof OpenAI.RateLimitError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.status, 429);
    assert.equal(error.code, 'rate_limit_exceeded');
    assert.equal(error.type, 'requests');
    assert.equal(error.headers.get('retry-after'), '20');
    assert.equal(error.requestID, 'req_fake_429');
  },
};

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
    assert.deepEqual(types, [
      'message_start',
      'content_block_start',
      'content_block_delta',
      'content_block_delta',
      'content_block_delta',
      'content_block_stop',
      'message_delta',
      'message_stop',
    ]);
    assert.equal(text, CLAUDE_TEXT);
    assert.equal(outputTokens, 9);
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

  async 'anthropic 529 overloaded'({ anthropic }) {
    const error = await rejection(anthropic.messages.create({ model: 'overloaded', max_tokens: 64, messages: userSays }));
    assert.ok(error instanceof Anthropic.InternalServerError, `got ${error?.constructor?.name}: ${error?.message}`);
    if (Anthropic.OverloadedError) assert.ok(error instanceof Anthropic.OverloadedError);
    assert.equal(error.status, 529);
    assert.equal(error.error.error.type, 'overloaded_error');
    assert.equal(error.requestID, 'req_fake_529');
  },
};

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

  async 'google 429 resource exhausted'({ google }) {
    const error = await rejection(google.models.generateContent({ model: 'rate-limited', contents: 'Say something.' }));
    assert.ok(error instanceof ApiError, `got ${error?.constructor?.name}: ${error?.message}`);
    assert.equal(error.status, 429);
    assert.match(error.message, /RESOURCE_EXHAUSTED/);
  },
};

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

const providerChecks = { ...openaiChecks, ...anthropicChecks, ...googleChecks };
const runs = [
  ['http', `http://127.0.0.1:${ports.http}`, providerChecks],
  ['https', `https://127.0.0.1:${ports.https}`, providerChecks],
  ['https', `https://127.0.0.1:${ports.https_wrong_host}`, wrongHostChecks],
];

let passed = 0;
let failed = 0;
for (const [scheme, base, checks] of runs) {
  const c = clients(base);
  for (const [name, check] of Object.entries(checks)) {
    const label = `${scheme.padEnd(5)} ${name}`;
    try {
      await check(c);
      passed += 1;
      console.log(`ok    ${label}`);
    } catch (error) {
      failed += 1;
      const detail = (error?.stack ?? String(error)).split('\n').slice(0, 4).join('\n      ');
      console.log(`FAIL  ${label}\n      ${detail}`);
    }
  }
}
console.log(`sdk-check: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
