// The OpenAI Realtime leg of the SDK check: the openai SDK's OpenAIRealtimeWS (over the `ws`
// package, its peer dependency on Node 20) against the Realtime fake
// (tests/support/openai_realtime_fake.hpp), over ws:// and over wss:// with the test CA
// (NODE_EXTRA_CA_CERTS). The SDK must parse every server event the fake sends, including its
// "error" event, which it raises as OpenAIRealtimeError. What the SDK sends over TLS (the
// handshake's path, query and headers, and the client events of the calls our layer makes) is
// recorded in tests/data/openai_client/sdk_realtime.json, which the C++ layer test compares its own
// handshake and messages with (tests/zintra_clients/openai/realtime_test.cpp).
import assert from 'node:assert/strict';
import { once } from 'node:events';
import OpenAI from 'openai';
import { OpenAIRealtimeWS } from 'openai/realtime/ws.mjs';
import { matchFixture } from './leg.mjs';

const FIXTURE = new URL('../data/openai_client/sdk_realtime.json', import.meta.url);
const KEY = 'sk-fake';
const MODEL = 'gpt-realtime';
const TIMEOUT_MS = 10_000;

// The client events of the calls our layer makes, in the session's order: the configuration, a
// text turn (item, then response), and one audio chunk.
export const CLIENT_EVENTS = [
  { type: 'session.update', session: { type: 'realtime' } },
  {
    type: 'conversation.item.create',
    item: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'hello' }] },
  },
  { type: 'response.create' },
  { type: 'input_audio_buffer.append', audio: 'AAEC' },
];

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), TIMEOUT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// One conversation: the client events above, then a session.update the service refuses. Returns
// what the SDK sent and what it parsed.
async function converse(base) {
  const client = new OpenAI({ apiKey: KEY, baseURL: `${base}/v1`, maxRetries: 0 });
  const rt = new OpenAIRealtimeWS({ model: MODEL }, client);
  const url = new URL(rt.url);
  assert.equal(url.hostname, '127.0.0.1', 'checks stay on 127.0.0.1');
  // The handshake request as `ws` is about to write it.
  const request = rt.socket._req;
  const sent = {
    path: url.pathname,
    query: [...url.searchParams.entries()],
    headers: Object.fromEntries(['authorization', 'openai-beta'].map((h) => [h, request.getHeader(h) ?? null])),
    messages: [],
  };
  const realSend = rt.socket.send.bind(rt.socket);
  rt.socket.send = (data, ...rest) => {
    sent.messages.push(JSON.parse(data));
    return realSend(data, ...rest);
  };
  const events = [];
  const errors = [];
  let responseDone;
  const done = new Promise((resolve) => { responseDone = resolve; });
  let errorSeen;
  const errored = new Promise((resolve) => { errorSeen = resolve; });
  rt.on('event', (event) => {
    events.push(event);
    if (event.type === 'response.done') responseDone();
  });
  rt.on('error', (error) => {
    errors.push(error);
    errorSeen();
  });
  await withTimeout(once(rt.socket, 'open'), 'the handshake');
  for (const event of CLIENT_EVENTS) rt.send(event);
  await withTimeout(done, 'response.done');
  const recorded = { ...sent, messages: [...sent.messages] };
  rt.send({ type: 'session.update', session: { type: 'bogus' } });
  await withTimeout(errored, 'the error event');
  const closed = once(rt.socket, 'close');
  rt.close();
  await withTimeout(closed, 'the close');
  return { recorded, events, errors, scheme: url.protocol };
}

export async function runOpenAIRealtimeLeg(ports, report) {
  let tlsRecord;
  // The SDK makes every base URL but a ws: one wss: (an http: base too), so the plain run gives
  // it the ws: form.
  for (const [scheme, base] of [['http', `ws://127.0.0.1:${ports.http}`], ['https', `https://127.0.0.1:${ports.https}`]]) {
    await report(`${scheme.padEnd(5)} openai realtime websocket (OpenAIRealtimeWS)`, async () => {
      const { recorded, events, errors, scheme: wsScheme } = await converse(base);
      assert.equal(wsScheme, scheme === 'https' ? 'wss:' : 'ws:');
      const types = events.map((e) => e.type);
      assert.deepEqual(types, [
        'session.created', 'session.updated', 'conversation.item.added', 'response.created',
        'response.output_audio_transcript.delta', 'response.output_audio_transcript.delta',
        'response.output_audio.delta', 'response.done', 'error',
      ]);
      assert.equal(events[1].session.type, 'realtime');
      assert.equal(events[2].item.content[0].text, 'hello');
      const transcript = events.filter((e) => e.type === 'response.output_audio_transcript.delta').map((e) => e.delta).join('');
      assert.equal(transcript, 'Hello there.');
      const audio = Buffer.from(events.find((e) => e.type === 'response.output_audio.delta').delta, 'base64');
      assert.deepEqual([...audio], [0, 0, 1, 0, 0xff, 0xff, 0, 1]);
      assert.equal(events[7].response.status, 'completed');
      assert.equal(errors.length, 1);
      assert.equal(errors[0].constructor.name, 'OpenAIRealtimeError');
      assert.equal(errors[0].error.type, 'invalid_request_error');
      assert.equal(errors[0].error.param, 'session.type');
      if (scheme === 'https') tlsRecord = recorded;
      return `${events.length} events`;
    });
  }
  await report('https openai realtime request parity fixture', async () => {
    assert.ok(tlsRecord, 'the TLS conversation did not run');
    matchFixture(FIXTURE, tlsRecord);
  });
}
