// The TwelveLabs leg of the SDK check: the official twelvelabs-js SDK (TwelveLabs, pointed at the
// fake's "/twelvelabs/v1.3" prefix through TWELVELABS_BASE_URL, as the SDK reads it) against the
// TwelveLabs fake (tests/support/twelvelabs_fake.hpp): the SDK must parse the replies of the
// embed, multi-input and video task endpoints (waitForDone's polling included) and raise its
// errors with the status and body of each failure. What the SDK sends for the calls our layer makes is recorded in tests/data/twelvelabs_client/
// sdk_requests.json, which the C++ layer tests compare their requests with
// (tests/zintra_clients/twelvelabs/). The package ships no licence, so it stays a check-only
// dependency here and is never shipped.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { TwelveLabs, TwelvelabsApi, TwelvelabsApiError } from 'twelvelabs-js';

const FIXTURE = new URL('../data/twelvelabs_client/sdk_requests.json', import.meta.url);
const KEY = 'tlk_fake_key_0123456789';
// A 1x1 PNG.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const PNG = Buffer.from(PNG_BASE64, 'base64');

// A multipart body's parts in order: name, file name and content type (null for text fields), and
// the text of a field or the size of a file.
function multipartParts(bytes, contentType) {
  const boundary = /boundary=("?)([^";]+)\1/.exec(contentType)?.[2];
  if (!boundary) return [];
  const text = Buffer.from(bytes).toString('latin1');
  const parts = [];
  for (const chunk of text.split(`--${boundary}`).slice(1)) {
    if (chunk.startsWith('--')) break;
    const split = chunk.indexOf('\r\n\r\n');
    const head = chunk.slice(2, split);
    const data = chunk.slice(split + 4, chunk.length - 2);
    const name = /name="([^"]*)"/i.exec(head)?.[1] ?? null;
    const filename = /filename="([^"]*)"/i.exec(head)?.[1] ?? null;
    const type = /content-type: *([^\r\n]*)/i.exec(head)?.[1] ?? null;
    parts.push(filename === null ? [name, null, null, data] : [name, filename, type, data.length]);
  }
  return parts;
}

async function describe(request) {
  const url = new URL(request.url);
  const contentType = request.headers.get('content-type');
  const entry = {
    method: request.method,
    path: url.pathname,
    query: [...url.searchParams.entries()],
    content_type: contentType ? contentType.split(';')[0].trim() : null,
    headers: { 'x-api-key': request.headers.get('x-api-key') },
  };
  if (request.method === 'GET') return entry;
  const bytes = await request.arrayBuffer();
  if (entry.content_type === 'multipart/form-data') entry.parts = multipartParts(bytes, contentType);
  else entry.json_text = Buffer.from(bytes).toString('utf8');
  return entry;
}

// The SDK reads its base URL from the environment when it is made.
function client(base) {
  process.env.TWELVELABS_BASE_URL = `${base}/twelvelabs/v1.3`;
  try {
    return new TwelveLabs({ apiKey: KEY });
  } finally {
    delete process.env.TWELVELABS_BASE_URL;
  }
}

// Requests the SDK sends while `call` runs, described.
async function recording(call) {
  const log = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = (input, init) => {
    const request = new Request(input, init);
    log.push(describe(request.clone()));
    return realFetch(request);
  };
  try {
    await call();
  } finally {
    globalThis.fetch = realFetch;
  }
  return Promise.all(log);
}

const MP4 = Buffer.from('AAAAGGZ0eXBtcDQyAAAAAG1wNDJpc29t', 'base64');

const checks = {
  'twelvelabs embed: a text vector': async (c) => {
    const reply = await c.embed.create({ modelName: 'marengo3.0', text: 'a caption' });
    assert.equal(reply.modelName, 'marengo3.0');
    assert.deepEqual(reply.textEmbedding.segments.map((s) => s.float), [[9.5, 0.25, 0]]);
  },
  'twelvelabs embed: an image file and an audio URL': async (c) => {
    const image = await c.embed.create({ modelName: 'marengo3.0', imageFile: new File([PNG], 'cat.png', { type: 'image/png' }) });
    assert.deepEqual(image.imageEmbedding.segments[0].float, [0.5 + PNG.length, 0.25, 2]);
    const audio = await c.embed.create({ modelName: 'marengo3.0', audioUrl: 'https://media.example.com/a.mp3', audioStartOffsetSec: 2.5 });
    assert.deepEqual(audio.audioEmbedding.segments[0].float, [31.5, 0.25, 1]);
    assert.equal(audio.audioEmbedding.segments[0].endOffsetSec, 10);
  },
  'twelvelabs embed: scripted shapes parse': async (c) => {
    const empty = await c.embed.create({ modelName: 'empty-segments', text: 'a' });
    assert.deepEqual(empty.textEmbedding.segments, []);
    const bare = await c.embed.create({ modelName: 'no-vector', text: 'a' });
    assert.equal(bare.textEmbedding.segments[0].float, undefined);
  },
  'twelvelabs embed v2: a multi-input vector': async (c) => {
    const reply = await c.embed.v2.create({
      inputType: 'multi_input',
      modelName: 'marengo3.0',
      multiInput: { inputText: 'a\nb', mediaSources: [{ mediaType: 'image', base64String: PNG_BASE64 }, { mediaType: 'image', url: 'https://media.example.com/cat.png' }] },
    });
    assert.deepEqual(reply.data.map((d) => d.embedding), [[3.5, 2.25, 3]]);
    assert.equal(reply.data[0].embeddingScope, 'asset');
    assert.equal(reply.usage.truncated, false);
    const empty = await c.embed.v2.create({ inputType: 'multi_input', modelName: 'marengo3.0', multiInput: { inputText: 'empty-data', mediaSources: [] } });
    assert.deepEqual(empty.data, []);
  },
  'twelvelabs embed tasks: created, awaited to ready, retrieved': async (c) => {
    const task = await c.embed.tasks.create({
      modelName: 'marengo3.0', videoUrl: 'https://media.example.com/clip.mp4', videoEmbeddingScope: ['video', 'clip'],
    });
    assert.match(task.id, /^task-\d+$/);
    const seen = [];
    const done = await c.embed.tasks.waitForDone(task.id, { sleepInterval: 0.01, callback: (t) => seen.push(t.status) });
    assert.equal(done.status, 'ready');
    assert.deepEqual(seen, ['processing', 'ready']);
    assert.equal(done.videoEmbedding.metadata.duration, 12);
    const retrieved = await c.embed.tasks.retrieve(task.id, { embeddingOption: ['visual', 'audio'] });
    assert.equal(retrieved.status, 'ready');
    assert.deepEqual(retrieved.videoEmbedding.segments.map((s) => s.embeddingScope), ['video', 'clip', 'clip']);
    assert.deepEqual(retrieved.videoEmbedding.segments[0].float, [34.5, 0.25, 1]);
    assert.equal(retrieved.videoEmbedding.segments[1].endOffsetSec, 6);
    assert.deepEqual(retrieved.videoEmbedding.metadata.videoEmbeddingScope, ['clip', 'video']);
    const file = await c.embed.tasks.create({ modelName: 'marengo3.0', videoFile: new File([MP4], 'clip.mp4', { type: 'video/mp4' }) });
    const fileTask = await c.embed.tasks.retrieve(file.id);
    assert.deepEqual(fileTask.videoEmbedding.segments[0].float, [0.5 + MP4.length, 0.25, 2]);
  },
  'twelvelabs embed: error statuses carry their status and body': async (c) => {
    for (const status of [400, 401, 403, 404, 409, 422, 429, 500, 503, 418]) {
      await assert.rejects(c.embed.create({ modelName: `status-${status}`, text: 'a' }, { maxRetries: 0 }), (error) => {
        assert.ok(error instanceof TwelvelabsApiError, `${status}: ${error?.constructor?.name}`);
        if (status === 400) assert.ok(error instanceof TwelvelabsApi.BadRequestError);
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
    ['embed text', () => c.embed.create({ modelName: 'marengo3.0', text: 'a caption' })],
    ['embed image file', () => c.embed.create({ modelName: 'marengo3.0', imageFile: new File([PNG], 'cat.png', { type: 'image/png' }) })],
    ['embed audio url', () => c.embed.create({ modelName: 'marengo3.0', audioUrl: 'https://media.example.com/a.mp3', audioStartOffsetSec: 2.5 })],
    ['tasks create video url', () => c.embed.tasks.create({
      modelName: 'marengo3.0', videoUrl: 'https://media.example.com/parity.mp4', videoStartOffsetSec: 0.5, videoEndOffsetSec: 12,
      videoClipLength: 6, videoEmbeddingScope: ['video', 'clip'],
    })],
    ['tasks create video file', () => c.embed.tasks.create({
      modelName: 'marengo3.0', videoFile: new File([MP4], 'parity.mp4', { type: 'video/mp4' }), videoEmbeddingScope: ['video', 'clip'],
    })],
    ['tasks wait for done', () => c.embed.tasks.waitForDone('vt-parity', { sleepInterval: 0.01 })],
    ['tasks retrieve', () => c.embed.tasks.retrieve('vt-parity', { embeddingOption: ['visual', 'audio'] })],
    ['embed v2 multi-input', () => c.embed.v2.create({
      inputType: 'multi_input',
      modelName: 'marengo3.0',
      multiInput: { inputText: 'a\nb', mediaSources: [{ mediaType: 'image', base64String: PNG_BASE64 }, { mediaType: 'image', url: 'https://media.example.com/cat.png' }] },
    })],
  ];
}

export async function runTwelveLabsLeg(ports, report) {
  for (const [scheme, base] of [['http', `http://127.0.0.1:${ports.http}`], ['https', `https://127.0.0.1:${ports.https}`]]) {
    const c = client(base);
    for (const [name, check] of Object.entries(checks)) await report(`${scheme.padEnd(5)} ${name}`, () => check(c));
  }
  await report('http  twelvelabs request parity fixture', async () => {
    const c = client(`http://127.0.0.1:${ports.http}`);
    const recorded = {};
    for (const [label, call] of parityCalls(c)) recorded[label] = await recording(call);
    const text = JSON.stringify(recorded, null, 2) + '\n';
    if (process.env.SDK_CHECK_UPDATE_FIXTURE === '1') writeFileSync(FIXTURE, text);
    assert.deepEqual(recorded, JSON.parse(readFileSync(FIXTURE, 'utf8')));
  });
}
