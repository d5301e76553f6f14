// The OpenRouter leg of the SDK check: OpenRouter's official SDK (@openrouter/sdk, its serverURL
// pointed at the fake's "/api/v1") against the System One fake (tests/support/systemone_fake.hpp):
// the SDK must parse the decision replies (score maps keyed by level texts) and raise its error
// classes with the status of each failure. What the SDK sends for the call our OpenRouter decision
// invoker makes is recorded in tests/data/openrouter_client/sdk_requests.json, which the C++
// parity test compares our request with (tests/zintra_ridizirad/dm_invoker/openrouter/).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { OpenRouter } from '@openrouter/sdk';
import { HTTPClient } from '@openrouter/sdk/lib/http.js';
import * as errors from '@openrouter/sdk/models/errors';

const FIXTURE = new URL('../data/openrouter_client/sdk_requests.json', import.meta.url);
const KEY = 'sk-or-fake-key-0123456789';
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

async function describe(request) {
  const url = new URL(request.url);
  const body = await request.text();
  return {
    method: request.method,
    path: url.pathname,
    headers: { authorization: request.headers.get('authorization') },
    json: JSON.parse(body),
  };
}

function client(base, log) {
  const httpClient = new HTTPClient({
    fetcher: (input, init) => {
      const request = new Request(input, init);
      if (log) log.push(describe(request.clone()));
      return globalThis.fetch(request);
    },
  });
  return new OpenRouter({ apiKey: KEY, serverURL: `${base}/api/v1`, httpClient, retryConfig: { strategy: 'none' }, timeoutMs: 10000 });
}

// The request of the parity test: routing, a mapping state holding an image, the three kinds
// (noul criteria with both keys, which the SDK's schema needs).
const decisionsRequest = {
  model: 'vozaduru/jev-1.13',
  provider: { order: ['vozaduru'] },
  state: { ticket: 'The customer asks for a refund.', shot: { type: 'image_url', image_url: { url: PNG } } },
  questions: {
    refund: { type: 'noul', instructions: 'Should we refund?', criteria: { true: 'Refund it.', false: 'Decline.' } },
    team: { type: 'choice', instructions: 'Which team?', criteria: { billing: null, support: 'Login problems' } },
    urgency: { type: 'score', instructions: 'How urgent?', criteria: ['Low', 'Mid', 'High'] },
  },
};

const checks = {
  'openrouter systemOne: answers of the three kinds, usage and provider': async (c) => {
    const reply = await c.systemOne.create({ decisionsRequest });
    assert.deepEqual(reply.answers.refund, { type: 'noul', noul: 0.75 });
    assert.equal(reply.answers.team.type, 'choice');
    assert.equal(reply.answers.team.choice, 'billing');
    assert.equal(reply.answers.team.probabilities.billing, 0.9);
    assert.equal(reply.answers.urgency.type, 'score');
    assert.equal(reply.answers.urgency.score, 1);
    assert.deepEqual(reply.answers.urgency.legend, { 0: 'Low', 1: 'Mid', 2: 'High' });
    assert.deepEqual(reply.answers.urgency.probabilities, { 0: 0, 1: 1, 2: 0 });
    assert.deepEqual(reply.usage, { inputTokens: 12, outputTokens: 3 });
    assert.equal(reply.provider, 'VozaDuru');
    assert.equal(reply.model, 'vozaduru/jev-1.13');
    assert.equal(reply.id, 'gen-systemone-1');
  },
  'openrouter systemOne: error statuses carry their status': async (c) => {
    const classes = {
      400: errors.BadRequestResponseError, 401: errors.UnauthorizedResponseError, 402: errors.PaymentRequiredResponseError,
      413: errors.PayloadTooLargeResponseError, 429: errors.TooManyRequestsResponseError,
      500: errors.InternalServerResponseError, 503: errors.ServiceUnavailableResponseError,
    };
    for (const [status, cls] of Object.entries(classes)) {
      await assert.rejects(c.systemOne.create({ decisionsRequest: { ...decisionsRequest, model: `status-${status}` } }), (error) => {
        assert.ok(error instanceof cls, `${status}: ${error?.constructor?.name}`);
        assert.equal(error.statusCode, Number(status));
        assert.equal(error.error.code, Number(status));
        return true;
      });
    }
  },
};

export async function runOpenRouterLeg(ports, report) {
  for (const [scheme, base] of [['http', `http://127.0.0.1:${ports.http}`], ['https', `https://127.0.0.1:${ports.https}`]]) {
    const c = client(base);
    for (const [name, check] of Object.entries(checks)) await report(`${scheme.padEnd(5)} ${name}`, () => check(c));
  }
  await report('http  openrouter request parity fixture', async () => {
    const log = [];
    const c = client(`http://127.0.0.1:${ports.http}`, log);
    await c.systemOne.create({ decisionsRequest });
    const recorded = { system_one: await Promise.all(log) };
    const text = JSON.stringify(recorded, null, 2) + '\n';
    if (process.env.SDK_CHECK_UPDATE_FIXTURE === '1') writeFileSync(FIXTURE, text);
    assert.deepEqual(recorded, JSON.parse(readFileSync(FIXTURE, 'utf8')));
  });
}
