// The Portkey leg of the SDK check: the official portkey-ai SDK against the Portkey fake
// (tests/support/portkey_fake.hpp, below "/portkey/v1"): it must parse every reply shape the
// fake sends (a completion, a chunk stream, and the reasoning the gateway hands back in
// "content_blocks"). What the SDK sends for the calls our invoker makes is recorded in
// tests/data/portkey_client/sdk_requests.json, which the C++ tests compare their requests with
// (tests/zintra_ridizirad/lm_invoker/openai_chat_completions/portkey_invoker_test.cpp).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';

const FIXTURE = new URL('../data/portkey_client/sdk_requests.json', import.meta.url);
const HEADERS = ['authorization', 'x-portkey-api-key', 'x-portkey-config', 'x-portkey-provider', 'x-portkey-custom-host',
  'x-portkey-request-timeout', 'x-portkey-strict-open-ai-compliance', 'x-portkey-max-retries'];
const CHAT_TEXT = 'Chat chunks arrive in order.';
const REASONING = 'The user greets me. A short greeting back fits.';
const REASONING_TEXT = 'Hello! How can I help you today?';
const MESSAGES = [{ role: 'user', content: [{ type: 'text', text: 'Hi' }] }];
const TOOLS = [{
  type: 'function',
  function: { name: 'get_weather', description: 'The get_weather tool.', parameters: { type: 'object', properties: { city: { type: 'string' } } } },
}];

async function describe(request) {
  const url = new URL(request.url);
  const contentType = request.headers.get('content-type');
  return {
    method: request.method,
    path: url.pathname,
    content_type: contentType ? contentType.split(';')[0].trim() : null,
    headers: Object.fromEntries(HEADERS.map((h) => [h, request.headers.get(h)])),
    json: JSON.parse(await request.text()),
  };
}

// The SDK takes the global fetch when it is built: a recording one is put in place around it.
function withFetch(log, make) {
  const previous = globalThis.fetch;
  globalThis.fetch = (input, init) => {
    const request = new Request(input, init);
    if (log) log.push(describe(request.clone()));
    return previous(request);
  };
  try {
    return make();
  } finally {
    globalThis.fetch = previous;
  }
}

const checks = {
  'portkey chat completion and stream': async (Portkey, base) => {
    const p = new Portkey({ apiKey: 'pk-fake', baseURL: base, provider: 'openai', Authorization: 'sk-provider' });
    const c = await p.chat.completions.create({ model: 'gpt-4o-mini', messages: MESSAGES, stream: false });
    assert.equal(c.choices[0].message.content, CHAT_TEXT);
    assert.equal(c.usage.total_tokens, 25);
    let text = '';
    let usage;
    for await (const chunk of await p.chat.completions.create({ model: 'gpt-4o-mini', messages: MESSAGES, stream: true })) {
      text += chunk.choices[0]?.delta?.content ?? '';
      if (chunk.usage) usage = chunk.usage;
    }
    assert.equal(text, CHAT_TEXT);
    assert.equal(usage.total_tokens, 25);
  },
  'portkey reasoning in content_blocks, standard and streamed': async (Portkey, base) => {
    const p = new Portkey({ apiKey: 'pk-fake', baseURL: base, provider: 'anthropic', Authorization: 'sk-ant', strictOpenAiCompliance: false });
    const c = await p.chat.completions.create({ model: 'portkey-reasoning', messages: MESSAGES, stream: false });
    const blocks = c.choices[0].message.content_blocks;
    assert.deepEqual(blocks.map((b) => b.type), ['thinking', 'text']);
    assert.equal(blocks[0].thinking, REASONING);
    assert.equal(c.choices[0].message.content, REASONING_TEXT);
    let thinking = '';
    let signature = '';
    let text = '';
    let finish;
    for await (const chunk of await p.chat.completions.create({ model: 'portkey-reasoning', messages: MESSAGES, stream: true })) {
      const delta = chunk.choices[0]?.delta ?? {};
      thinking += delta.content_blocks?.[0]?.delta?.thinking ?? '';
      signature += delta.content_blocks?.[0]?.delta?.signature ?? '';
      text += delta.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    assert.equal(thinking, REASONING);
    assert.equal(signature, blocks[0].signature);
    assert.equal(text, REASONING_TEXT);
    assert.equal(finish, 'stop');
  },
  'portkey error statuses': async (Portkey, base) => {
    const p = new Portkey({ apiKey: 'pk-fake', baseURL: base, provider: 'openai', Authorization: 'sk-provider' });
    await assert.rejects(p.chat.completions.create({ model: 'rate-limited', messages: MESSAGES }), (error) => {
      assert.equal(error.status, 429);
      return true;
    });
  },
};

// The calls of the invoker's parity test: a provider-authenticated thinking call (the body our
// invoker builds: model, messages, stream, tools, thinking) and a config-routed stream without a
// model.
function parityCalls(Portkey, base, log) {
  return [
    ['chat.completions.create (provider, thinking)', async () => {
      const p = withFetch(log, () => new Portkey({
        apiKey: 'pk-fake', baseURL: base, provider: 'openai', Authorization: 'sk-provider', customHost: 'https://llm.internal/v1',
        requestTimeout: 30000, strictOpenAiCompliance: false,
      }));
      await p.chat.completions.create({
        model: 'gpt-4o-mini', messages: MESSAGES, stream: false, tools: TOOLS, thinking: { type: 'enabled', budget_tokens: 1024 },
      });
    }],
    ['chat.completions.create (config, stream)', async () => {
      const p = withFetch(log, () => new Portkey({ apiKey: 'pk-fake', baseURL: base, config: 'pc-fake-config', requestTimeout: 10000 }));
      for await (const _ of await p.chat.completions.create({ messages: MESSAGES, stream: true }));
    }],
  ];
}

export async function runPortkeyLeg(ports, report) {
  const { Portkey } = await import('portkey-ai');
  for (const [scheme, host] of [['http', `http://127.0.0.1:${ports.http}`], ['https', `https://127.0.0.1:${ports.https}`]]) {
    const base = `${host}/portkey/v1`;
    for (const [name, check] of Object.entries(checks)) await report(`${scheme.padEnd(5)} ${name}`, () => check(Portkey, base));
  }
  await report('http  portkey request parity fixture', async () => {
    const log = [];
    const recorded = {};
    for (const [label, call] of parityCalls(Portkey, `http://127.0.0.1:${ports.http}/portkey/v1`, log)) {
      log.length = 0;
      await call();
      recorded[label] = await Promise.all(log);
    }
    const text = JSON.stringify(recorded, null, 2) + '\n';
    if (process.env.SDK_CHECK_UPDATE_FIXTURE === '1') writeFileSync(FIXTURE, text);
    assert.deepEqual(recorded, JSON.parse(readFileSync(FIXTURE, 'utf8')));
  });
}
