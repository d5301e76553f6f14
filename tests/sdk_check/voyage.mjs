// The Voyage leg of the SDK check: the official voyageai SDK (VoyageAIClient, its `environment`
// pointed at the fake's "/voyage/v1" prefix) against the Voyage fake (tests/support/voyage_fake.hpp):
// the SDK must parse the replies of the three embedding endpoints and raise its error with the
// status and body of each failure. What the SDK sends for the calls our layer makes is recorded in
// tests/data/voyage_client/sdk_requests.json, which the C++ layer tests compare their requests with
// (tests/zintra_clients/voyage/).
import assert from 'node:assert/strict';
import { loggingFetch, runLeg } from './leg.mjs';
import { VoyageAIClient, VoyageAIError } from 'voyageai';

const FIXTURE = new URL('../data/voyage_client/sdk_requests.json', import.meta.url);
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const MP4 = 'data:video/mp4;base64,AAAAGGZ0eXBtcDQy';

function client(base, log) {
  return new VoyageAIClient({
    apiKey: 'pa-fake-key-0123456789',
    environment: `${base}/voyage/v1`,
    maxRetries: 0,
    timeoutInSeconds: 10,
    fetch: loggingFetch(log),
  });
}

const checks = {
  'voyage embed: vectors in input order': async (c) => {
    const reply = await c.embed({ input: ['a', 'bb'], model: 'voyage-4-lite', inputType: 'query' });
    assert.deepEqual(reply.data.map((d) => d.embedding), [[0.5, 0.25, 0], [1.5, 0.25, 0]]);
    assert.deepEqual(reply.data.map((d) => d.index), [0, 1]);
    assert.equal(reply.model, 'voyage-4-lite');
    assert.equal(reply.usage.totalTokens, 4);
  },
  'voyage multimodal embed: one vector per input': async (c) => {
    const reply = await c.multimodalEmbed({
      inputs: [
        { content: [{ type: 'text', text: 'a' }] },
        { content: [{ type: 'text', text: 'b' }, { type: 'image_base64', imageBase64: PNG }] },
        { content: [{ type: 'video_url', videoUrl: 'https://media.example.com/clip.mp4' }] },
      ],
      model: 'voyage-multimodal-3.5',
      inputType: 'document',
    });
    assert.deepEqual(reply.data.map((d) => d.embedding), [[0.5, 0.25, 0], [1.5, 0.25, 0], [2.5, 0.25, 0]]);
    assert.equal(reply.usage.totalTokens, 6);
  },
  'voyage contextualized embed: one result per document, one vector per chunk': async (c) => {
    const result = await c.contextualizedEmbed({ inputs: [['a'], ['b', 'c']], model: 'voyage-context-4', inputType: 'document' });
    assert.equal(result.results.length, 2);
    assert.deepEqual(result.results[0].embeddings, [[0.5, 0.25, 0]]);
    assert.deepEqual(result.results[1].embeddings, [[1.5, 0.25, 0], [1.5, 1.25, 0]]);
    assert.equal(result.results[1].index, 1);
  },
  'voyage embed: error statuses carry their status and body': async (c) => {
    for (const status of [400, 401, 403, 404, 415, 422, 429, 500, 502, 503, 504, 418]) {
      await assert.rejects(c.embed({ input: ['a'], model: `status-${status}` }), (error) => {
        assert.ok(error instanceof VoyageAIError, `${status}: ${error?.constructor?.name}`);
        assert.equal(error.statusCode, status);
        assert.equal(error.body.detail, `The request failed with status ${status}.`);
        return true;
      });
    }
  },
};

// The calls our layer's parity test makes, in the same order and with the same arguments.
function parityCalls(c) {
  return [
    ['embed', () => c.embed({ input: ['a', 'b'], model: 'voyage-4-lite', inputType: 'query' })],
    ['embed (all parameters)', () => c.embed({
      input: ['a'], model: 'voyage-code-3', inputType: 'document', truncation: false, outputDimension: 256,
      outputDtype: 'float',
    })],
    ['multimodal_embed', () => c.multimodalEmbed({
      inputs: [
        { content: [{ type: 'text', text: 'a' }] },
        { content: [{ type: 'image_base64', imageBase64: PNG }] },
        { content: [{ type: 'text', text: 'b' }, { type: 'image_url', imageUrl: 'https://media.example.com/cat.png' }] },
        { content: [{ type: 'video_base64', videoBase64: MP4 }, { type: 'video_url', videoUrl: 'https://media.example.com/clip.mp4' }] },
      ],
      model: 'voyage-multimodal-3.5',
      inputType: 'query',
    })],
    ['contextualized_embed', () => c.contextualizedEmbed({
      inputs: [['a'], ['b']], model: 'voyage-context-4', inputType: 'document', enableAutoChunking: false,
    })],
  ];
}

export async function runVoyageLeg(ports, report) {
  await runLeg(ports, report, { name: 'voyage', client, checks, parityCalls, fixture: FIXTURE });
}
