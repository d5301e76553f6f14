// The Datasaur leg of the SDK check: a Datasaur deployment speaks the chat-completions wire, so
// the official openai SDK talks to the Datasaur fake (tests/support/datasaur_fake.hpp, one scenario
// per base-URL path below "/datasaur"). It must parse every reply shape, the top-level "contexts"
// of completions and chunks included, and what it sends for the invoker's call (the model null,
// the Datasaur "url" part) is recorded in tests/data/datasaur_lm/sdk_requests.json, which the C++
// invoker tests compare their requests with.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import OpenAI from 'openai';

const FIXTURE = new URL('../data/datasaur_lm/sdk_requests.json', import.meta.url);
const MESSAGES = [{
  role: 'user',
  content: [
    { type: 'text', text: 'Summarise.' },
    { type: 'url', url: 'data:application/pdf;base64,JVBERi0xLjQ=', name: 'doc.pdf' },
  ],
}];

function client(base, scenario, fetch) {
  return new OpenAI({ apiKey: 'ds-fake-key', baseURL: `${base}/datasaur/${scenario}`, maxRetries: 0, timeout: 10_000, fetch });
}

async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

const checks = {
  'datasaur completion with contexts': async (base) => {
    const c = await client(base, 'cited').chat.completions.create({ model: null, messages: MESSAGES });
    assert.equal(c.choices[0].message.content, 'Hello again.');
    assert.deepEqual(c.contexts.map((x) => x.id), ['c1', 'c2']);
    assert.equal(c.contexts[0].metadata.source, 'doc-1.pdf');
    const two = await client(base, 'choices').chat.completions.create({ model: null, messages: MESSAGES });
    assert.deepEqual(two.choices.map((x) => x.message.content), ['First.', 'Second.']);
  },
  'datasaur streams: contexts in chunks, usage-only and delta-less chunks, [DONE] alone': async (base) => {
    const cited = await collect(await client(base, 'cited').chat.completions.create({ model: null, messages: MESSAGES, stream: true }));
    assert.equal(cited.map((c) => c.choices[0]?.delta?.content ?? '').join(''), 'Hello again.');
    assert.deepEqual(cited[1].contexts.map((x) => x.id), ['c1', 'c2']);
    const usage = await collect(await client(base, 'usage-only').chat.completions.create({ model: null, messages: MESSAGES, stream: true }));
    assert.equal(usage.at(-1).choices.length, 0);
    assert.equal(usage.at(-1).usage.total_tokens, 12);
    const deltaLess = await collect(await client(base, 'delta-less').chat.completions.create({ model: null, messages: MESSAGES, stream: true }));
    assert.equal(deltaLess.at(-1).choices[0].delta, null);
    assert.equal(deltaLess.at(-1).choices[0].finish_reason, 'stop');
    assert.equal((await collect(await client(base, 'empty').chat.completions.create({ model: null, messages: MESSAGES, stream: true }))).length, 0);
    const many = await collect(await client(base, 'contexts-every-100').chat.completions.create({ model: null, messages: MESSAGES, stream: true }));
    assert.equal(many.filter((c) => c.contexts).length, 100);
  },
  'datasaur error chunk and cut stream': async (base) => {
    await assert.rejects(collect(await client(base, 'error-chunk').chat.completions.create({ model: null, messages: MESSAGES, stream: true })),
      (error) => error instanceof OpenAI.APIError && /retriever failed/.test(error.message));
    const cut = await collect(await client(base, 'cut').chat.completions.create({ model: null, messages: MESSAGES, stream: true }));
    assert.equal(cut.length, 1);
    assert.equal(cut[0].choices[0].finish_reason, null);
  },
};

async function describe(request) {
  const url = new URL(request.url);
  return {
    method: request.method,
    path: url.pathname,
    headers: { authorization: request.headers.get('authorization') },
    json: JSON.parse(await request.text()),
  };
}

export async function runDatasaurLeg(ports, report) {
  for (const [scheme, base] of [['http', `http://127.0.0.1:${ports.http}`], ['https', `https://127.0.0.1:${ports.https}`]]) {
    for (const [name, check] of Object.entries(checks)) await report(`${scheme.padEnd(5)} ${name}`, () => check(base));
  }
  await report('http  datasaur request parity fixture', async () => {
    const log = [];
    const fetch = (input, init) => {
      const request = new Request(input, init);
      log.push(describe(request.clone()));
      return globalThis.fetch(request);
    };
    const recorded = {};
    const calls = [
      ['chat.completions.create', () => client(`http://127.0.0.1:${ports.http}`, 'cited', fetch).chat.completions.create({
        model: null, messages: MESSAGES, stream: false, temperature: 0.2,
      })],
      ['chat.completions.create (stream)', async () => collect(await client(`http://127.0.0.1:${ports.http}`, 'cited', fetch).chat.completions.create({
        model: null, messages: MESSAGES, stream: true,
      }))],
    ];
    for (const [label, call] of calls) {
      log.length = 0;
      await call();
      recorded[label] = await Promise.all(log);
    }
    const text = JSON.stringify(recorded, null, 2) + '\n';
    if (process.env.SDK_CHECK_UPDATE_FIXTURE === '1') writeFileSync(FIXTURE, text);
    assert.deepEqual(recorded, JSON.parse(readFileSync(FIXTURE, 'utf8')));
  });
}
