// Gemini Live through the official SDK against the fake (tests/support/google_live_fake.*): the
// SDK must parse the fake's server messages, and what it sends for the calls of our layer is
// recorded in tests/data/google_client/live_sdk_requests.json, which the C++ parity test
// (tests/zintra_clients/google/live_test.cpp) compares with what our layer sends.
import assert from 'node:assert/strict';

const { GoogleGenAI } = await import('@google/genai');
// The SDK's socket class: its `send` is watched to record the client messages.
const { WebSocket: NodeWebSocket } = await import('ws');

export const LIVE_MODEL = 'gemini-live-fake';
const LIVE_AUDIO = Buffer.from('PCM\x01\x02\x03 audio', 'latin1');
const LIVE_TRANSCRIPT = 'Hello from the fake.';
const INPUT_AUDIO = Buffer.alloc(3200, 7).toString('base64');
const INPUT_IMAGE = Buffer.from('\xff\xd8\xff fake jpeg', 'latin1').toString('base64');
export const LIVE_CONFIG = () => ({
  responseModalities: ['AUDIO'],
  tools: [{
    functionDeclarations: [{
      name: 'get_weather',
      description: 'Weather of a city.',
      parameters: { type: 'OBJECT', properties: { city: { type: 'STRING' } } },
      behavior: 'NON_BLOCKING',
    }],
  }],
  sessionResumption: {},
  inputAudioTranscription: {},
  outputAudioTranscription: {},
});

// A live session whose server messages are read turn by turn: `turn()` waits for the messages up
// to the next turnComplete (or for `count` messages).
async function open(client, model, config) {
  const queue = [];
  let wake = () => {};
  let closed = null;
  const session = await client.live.connect({
    model,
    config,
    callbacks: {
      onmessage: (message) => { queue.push(message); wake(); },
      onerror: () => {},
      onclose: (event) => { closed = event; wake(); },
    },
  });
  const next = async () => {
    while (queue.length === 0) {
      if (closed) throw new Error(`closed with ${closed.code}`);
      await new Promise((resolve) => { wake = resolve; });
    }
    return queue.shift();
  };
  const turn = async (count = Infinity) => {
    const messages = [];
    while (messages.length < count) {
      const message = await next();
      messages.push(message);
      if (message.serverContent?.turnComplete === true) break;
    }
    return messages;
  };
  const closedEvent = async () => {
    while (!closed) await new Promise((resolve) => { wake = resolve; });
    return closed;
  };
  // The SDK hands the setup's answer on as the first message.
  assert.deepEqual({ ...(await next()) }, { setupComplete: {} });
  return { session, turn, closedEvent };
}

const clients = (base, timeout) => ({
  gemini: new GoogleGenAI({ apiKey: 'fake-google-key', vertexai: false, httpOptions: { baseUrl: base, apiVersion: 'v1beta', timeout } }),
  vertex: (authClient) => new GoogleGenAI({
    vertexai: true, project: 'fake-project', location: 'us-central1',
    googleAuthOptions: { authClient }, httpOptions: { baseUrl: base, timeout },
  }),
});

// The calls our layer's parity test makes, in order.
async function liveCalls(client) {
  const { session, turn } = await open(client, LIVE_MODEL, LIVE_CONFIG());
  session.sendRealtimeInput({ audio: { data: INPUT_AUDIO, mimeType: 'audio/pcm' } });
  await turn();
  session.sendRealtimeInput({ text: 'Hi' });
  await turn();
  session.sendRealtimeInput({ video: { data: INPUT_IMAGE, mimeType: 'image/jpeg' } });
  await turn();
  session.sendToolResponse({
    functionResponses: [{ id: 'call-1', name: 'get_weather', response: { output: 'sunny' }, scheduling: 'INTERRUPT' }],
  });
  await turn();
  session.close();
}

// The Google realtime session with one tool (tests/zintra_ridizirad/realtime_session/
// google_realtime_session_test.cpp): its default configuration with the tool declared as the
// session declares it (references inlined, no "$defs"), the model's call of it, and the session's
// answer with the tool's result.
export const SESSION_TOOL_DECLARATION = () => ({
  name: 'get_weather',
  description: 'Weather of a city, day by day.',
  parameters: {
    type: 'OBJECT',
    properties: {
      city: { type: 'STRING', description: 'The city.' },
      units: { type: 'STRING', enum: ['celsius', 'fahrenheit'] },
      days: {
        type: 'ARRAY',
        items: {
          type: 'OBJECT',
          properties: {
            date: { type: 'STRING' },
            parts: { type: 'ARRAY', items: { type: 'STRING', enum: ['morning', 'evening'] } },
          },
          required: ['date'],
        },
      },
    },
    required: ['city'],
  },
  behavior: 'NON_BLOCKING',
});
const SESSION_TOOL_RESULT = { forecast: 'sunny', highs: [3, 5] };

async function sessionToolCalls(client) {
  const { session, turn } = await open(client, LIVE_MODEL, {
    responseModalities: ['AUDIO'],
    inputAudioTranscription: {},
    outputAudioTranscription: {},
    tools: [{ functionDeclarations: [SESSION_TOOL_DECLARATION()] }],
    sessionResumption: {},
  });
  session.sendRealtimeInput({ text: 'tool' });
  const [message] = await turn(1);
  const [call] = message.toolCall.functionCalls;
  assert.deepEqual(call, { id: 'call-1', name: 'get_weather', args: { city: 'Oslo' } });
  session.sendToolResponse({
    functionResponses: [{ id: call.id, name: call.name, response: { output: SESSION_TOOL_RESULT }, scheduling: 'INTERRUPT' }],
  });
  const answer = await turn();
  assert.equal(answer.at(-1).serverContent.turnComplete, true);
  session.close();
}

export function googleLiveChecks(authClient, timeout) {
  return {
    async 'google live connect: setup, audio turn, transcription, resumption, tool call, go-away, close'({ base }) {
      const { gemini } = clients(base, timeout);
      const { session, turn, closedEvent } = await open(gemini, LIVE_MODEL, LIVE_CONFIG());
      session.sendRealtimeInput({ audio: { data: INPUT_AUDIO, mimeType: 'audio/pcm' } });
      const messages = await turn();
      assert.equal(messages.length, 5);
      // The model turn came in a binary frame.
      assert.deepEqual(Buffer.from(messages[0].data, 'base64'), LIVE_AUDIO);
      assert.equal(messages[0].serverContent.modelTurn.parts[0].inlineData.mimeType, 'audio/pcm;rate=24000');
      assert.equal(messages[1].serverContent.outputTranscription.text, LIVE_TRANSCRIPT);
      assert.deepEqual(messages[2].sessionResumptionUpdate, { newHandle: 'handle-1', resumable: true });
      assert.equal(messages[3].serverContent.generationComplete, true);
      assert.equal(messages[4].serverContent.turnComplete, true);
      session.sendRealtimeInput({ text: 'tool' });
      const [call] = await turn(1);
      assert.deepEqual(call.toolCall.functionCalls, [{ id: 'call-1', name: 'get_weather', args: { city: 'Oslo' } }]);
      session.sendRealtimeInput({ text: 'go away' });
      const [goAway] = await turn(1);
      assert.equal(goAway.goAway.timeLeft, '10s');
      session.sendRealtimeInput({ text: 'close 1007' });
      assert.equal((await closedEvent()).code, 1007);
    },
    async 'google live: Vertex AI, undecodable inline data, close before setup, refused handshake'({ base }) {
      const { gemini, vertex } = clients(base, timeout);
      const v = await open(vertex(authClient), 'gemini-live-bad-data', {});
      v.session.sendRealtimeInput({ text: 'Hi' });
      const messages = await v.turn();
      assert.deepEqual(messages[0].serverContent.modelTurn.parts.map((p) => p.inlineData.data),
        ['%%% not base64 %%%', LIVE_AUDIO.toString('base64')]);
      v.session.close();
      await assert.rejects(open(gemini, 'gemini-live-close-before-setup', {}), /closed before setup completed \(code 1000\)/);
      const refused = new GoogleGenAI({ vertexai: true, project: 'fake-project', location: 'us-central1',
        googleAuthOptions: { authClient: { async getRequestHeaders() { return new Headers({ authorization: 'Bearer wrong' }); } } },
        httpOptions: { baseUrl: base, timeout } });
      await assert.rejects(open(refused, LIVE_MODEL, {}));
    },
  };
}

// Every message the SDK sends for the parity calls, and the socket's path.
export async function recordGoogleLiveParity(base, authClient, timeout) {
  const { gemini, vertex } = clients(base, timeout);
  const realSend = NodeWebSocket.prototype.send;
  const recorded = {};
  try {
    for (const [label, client, calls] of [
      ['live.connect', gemini, liveCalls],
      ['vertex live.connect', vertex(authClient), liveCalls],
      ['realtime session tools', gemini, sessionToolCalls],
    ]) {
      const entry = { path: null, messages: [] };
      NodeWebSocket.prototype.send = function (data, ...rest) {
        entry.path ??= new URL(this.url).pathname;
        entry.messages.push(JSON.parse(data.toString()));
        return realSend.call(this, data, ...rest);
      };
      await calls(client);
      recorded[label] = entry;
    }
  } finally {
    NodeWebSocket.prototype.send = realSend;
  }
  return recorded;
}
