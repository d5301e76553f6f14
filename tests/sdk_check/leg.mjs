// What the SDK check's legs share: the write-or-compare of a request parity fixture, and the run of
// a leg whose SDK takes a `fetch` and whose fixture keeps each request's body text.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';

// The recorded requests against the committed fixture; SDK_CHECK_UPDATE_FIXTURE=1 writes them afresh.
export function matchFixture(fixture, recorded) {
  const text = JSON.stringify(recorded, null, 2) + '\n';
  if (process.env.SDK_CHECK_UPDATE_FIXTURE === '1') writeFileSync(fixture, text);
  assert.deepEqual(recorded, JSON.parse(readFileSync(fixture, 'utf8')));
}

// A request as the embedding layers' fixtures keep it: the authorization header and the body's
// whole JSON text (its key order and encoding are the layer's own).
export async function describeWithBody(request) {
  const url = new URL(request.url);
  const contentType = request.headers.get('content-type');
  const body = await request.text();
  return {
    method: request.method,
    path: url.pathname,
    query: [...url.searchParams.entries()],
    content_type: contentType ? contentType.split(';')[0].trim() : null,
    headers: { authorization: request.headers.get('authorization') },
    json_text: body,
  };
}

// A fetch that logs each request's description into `log` (when given) before sending it.
export function loggingFetch(log) {
  return (input, init) => {
    const request = new Request(input, init);
    if (log) log.push(describeWithBody(request.clone()));
    return globalThis.fetch(request);
  };
}

// Runs every check against a client of each scheme, then records the parity calls' requests over
// http and matches them with the fixture. `client(base, log)` makes the SDK's client.
export async function runLeg(ports, report, { name, client, checks, parityCalls, fixture }) {
  for (const [scheme, base] of [['http', `http://127.0.0.1:${ports.http}`], ['https', `https://127.0.0.1:${ports.https}`]]) {
    const c = client(base);
    for (const [label, check] of Object.entries(checks)) await report(`${scheme.padEnd(5)} ${label}`, () => check(c));
  }
  await report(`http  ${name} request parity fixture`, async () => {
    const log = [];
    const c = client(`http://127.0.0.1:${ports.http}`, log);
    const recorded = {};
    for (const [label, call] of parityCalls(c)) {
      log.length = 0;
      await call();
      recorded[label] = await Promise.all(log);
    }
    matchFixture(fixture, recorded);
  });
}
