// The Cohere leg of the SDK check: the official cohere-ai SDK (CohereClientV2, its `environment`
// pointed at the fake's "/cohere" prefix) against the Cohere fake (tests/support/cohere_fake.hpp):
// the SDK must parse each embed reply and raise its own class for each error status. What the SDK
// sends for the calls our layer makes is recorded in tests/data/cohere_client/sdk_requests.json,
// which the C++ layer tests compare their requests with (tests/zintra_clients/cohere/).
import assert from 'node:assert/strict';
import { loggingFetch, runLeg } from './leg.mjs';
import { CohereClientV2, Cohere, CohereError } from 'cohere-ai';

const FIXTURE = new URL('../data/cohere_client/sdk_requests.json', import.meta.url);
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

function client(base, log) {
  return new CohereClientV2({
    token: 'co-fake-key-0123456789',
    environment: `${base}/cohere`,
    maxRetries: 0,
    timeoutInSeconds: 10,
    fetch: loggingFetch(log),
  });
}

const checks = {
  'cohere embed: texts, float vectors in order': async (c) => {
    const reply = await c.embed({ texts: ['a', 'bb'], images: [], model: 'embed-v4.0', inputType: 'search_document' });
    assert.deepEqual(reply.embeddings.float, [[0.5, 0.25, 0], [1.5, 0.25, 0]]);
    assert.equal(reply.responseType, 'embeddings_by_type');
    assert.equal(reply.meta.billedUnits.inputTokens, 6);
  },
  'cohere embed: texts and images, texts first': async (c) => {
    const reply = await c.embed({ texts: ['a'], images: [PNG], model: 'embed-v4.0', inputType: 'search_document' });
    assert.deepEqual(reply.embeddings.float, [[0.5, 0.25, 0], [-0.5, 0, 0.25]]);
    assert.equal(reply.images[0].format, 'png');
  },
  'cohere embed: embedding types without float': async (c) => {
    const reply = await c.embed({ texts: ['a'], model: 'embed-v4.0', inputType: 'search_query', embeddingTypes: ['int8'] });
    assert.equal(reply.embeddings.float, undefined);
    assert.deepEqual(reply.embeddings.int8, [[1, 2, 3]]);
  },
  'cohere embed: error statuses are the SDK classes': async (c) => {
    const table = [
      [400, Cohere.BadRequestError], [401, Cohere.UnauthorizedError], [403, Cohere.ForbiddenError],
      [404, Cohere.NotFoundError], [422, Cohere.UnprocessableEntityError], [429, Cohere.TooManyRequestsError],
      [498, Cohere.InvalidTokenError], [499, Cohere.ClientClosedRequestError], [500, Cohere.InternalServerError],
      [501, Cohere.NotImplementedError], [503, Cohere.ServiceUnavailableError], [504, Cohere.GatewayTimeoutError],
      [502, CohereError],
    ];
    for (const [status, kind] of table) {
      await assert.rejects(c.embed({ texts: ['a'], model: `status-${status}`, inputType: 'search_document' }), (error) => {
        assert.ok(error instanceof kind, `${status}: ${error?.constructor?.name}`);
        assert.ok(error instanceof CohereError);
        assert.equal(error.statusCode, status);
        assert.equal(error.body.message, `The request failed with status ${status}.`);
        return true;
      });
    }
  },
};

// The calls our layer's parity test makes, in the same order and with the same arguments.
function parityCalls(c) {
  return [
    ['embed (texts)', () => c.embed({ texts: ['a', 'b'], images: [], model: 'embed-v4.0', inputType: 'search_document' })],
    ['embed (images, all parameters)', () => c.embed({
      texts: [], images: [PNG], model: 'embed-v4.0', inputType: 'image', maxTokens: 512, outputDimension: 256,
      embeddingTypes: ['float'], truncate: 'END', priority: 1,
    })],
  ];
}

export async function runCohereLeg(ports, report) {
  await runLeg(ports, report, { name: 'cohere', client, checks, parityCalls, fixture: FIXTURE });
}
