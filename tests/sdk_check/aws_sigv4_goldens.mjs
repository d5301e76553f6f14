// SigV4 goldens from the official signer (@smithy/signature-v4, the one the AWS SDK for
// JavaScript v3 signs with), at a fixed date and with AWS's documentation example keys. The C++
// signer must produce the same Authorization for each request (tests/zintra_clients/aws/).
//
//   node aws_sigv4_goldens.mjs --write   writes tests/data/aws_sigv4/goldens.json
//   node aws_sigv4_goldens.mjs --check   fails unless the committed file is what the signer gives
//   python3 aws_sigv4_botocore.py        checks that botocore's signer gives the same (by hand)
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createHash, createHmac } from 'node:crypto';
import { SignatureV4 } from '@smithy/signature-v4';

const GOLDENS = new URL('../data/aws_sigv4/goldens.json', import.meta.url);

class Sha256 {
  constructor(secret) { this.hash = secret ? createHmac('sha256', secret) : createHash('sha256'); }
  update(data) { this.hash.update(typeof data === 'string' ? Buffer.from(data, 'utf8') : data); }
  async digest() { return new Uint8Array(this.hash.digest()); }
}

const KEY_ID = 'AKIDEXAMPLE';
const SECRET = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY';
const TOKEN = 'FQoGZXIvYXdzEXAMPLETOKEN/with+slash=';
const DATE = new Date('2024-05-01T12:00:00Z');
const ARN = 'arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Aapplication-inference-profile%2Fabc123';

// Each request as it goes on the wire: the path already percent-encoded once, as the SDK's
// serializer writes it; the signer encodes each segment once more.
const CASES = [
  { name: 'invoke an application-inference-profile ARN', method: 'POST', path: `/model/${ARN}/invoke`,
    headers: { 'content-type': 'application/json', accept: '*/*' }, body: '{"inputText": "hi"}' },
  { name: 'converse with a token', token: true, method: 'POST', path: `/model/${ARN}/converse`,
    headers: { 'content-type': 'application/json' }, body: '{"messages":[{"role":"user","content":[{"text":"hi"}]}]}' },
  { name: 'id with colon, slash, space and question mark', method: 'GET',
    path: '/inference-profiles/a%3Ab%2Fc%20d%3Fe', headers: {}, body: '' },
  { name: 'a query', method: 'GET', path: '/foundation-models',
    query: { byProvider: 'anthropic', byOutputModality: 'TEXT', 'z key': 'a/b c' }, headers: {}, body: '' },
  { name: 'an empty body with a token', token: true, method: 'POST', path: '/model/m/invoke',
    headers: { 'content-type': 'application/json' }, body: '' },
  // Paths the signer normalises before encoding ("." and empty segments dropped, ".." taking the
  // segment before it), as botocore does too; an encoded dot is no dot segment.
  { name: 'a dot segment', method: 'POST', path: '/model/./m/converse', headers: {}, body: '{}' },
  { name: 'a dot-dot segment', method: 'POST', path: '/model/x/../m/invoke', headers: {}, body: '{}' },
  { name: 'dot-dot above the root', method: 'GET', path: '/../../inference-profiles/p', headers: {}, body: '' },
  { name: 'empty segments', method: 'POST', path: '//model//m///converse', headers: {}, body: '{}' },
  { name: 'a trailing slash', method: 'GET', path: '/inference-profiles/p/', headers: {}, body: '' },
  { name: 'a trailing dot', method: 'GET', path: '/inference-profiles/p/.', headers: {}, body: '' },
  { name: 'slashes only', method: 'GET', path: '//', headers: {}, body: '' },
  { name: 'encoded dots', method: 'POST', path: '/model/%2E%2E/invoke', headers: {}, body: '{}' },
];

async function sign(c) {
  const signer = new SignatureV4({
    service: 'bedrock', region: 'us-east-1', sha256: Sha256, applyChecksum: true,
    credentials: { accessKeyId: KEY_ID, secretAccessKey: SECRET, ...(c.token ? { sessionToken: TOKEN } : {}) },
  });
  const host = 'bedrock-runtime.us-east-1.amazonaws.com';
  const request = {
    method: c.method, protocol: 'https:', hostname: host, path: c.path, query: c.query ?? {},
    headers: { host, ...c.headers, 'x-amz-content-sha256': createHash('sha256').update(c.body).digest('hex') },
    body: c.body,
  };
  const signed = await signer.sign(request, { signingDate: DATE });
  const query = Object.entries(c.query ?? {}).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
  return {
    name: c.name,
    method: c.method,
    url: `https://${host}${c.path}${query ? `?${query}` : ''}`,
    headers: c.headers,
    body: c.body,
    token: c.token ? TOKEN : null,
    authorization: signed.headers.authorization,
    x_amz_date: signed.headers['x-amz-date'],
  };
}

const goldens = { key_id: KEY_ID, secret: SECRET, date: DATE.toISOString(), region: 'us-east-1', service: 'bedrock', cases: [] };
for (const c of CASES) goldens.cases.push(await sign(c));
const text = JSON.stringify(goldens, null, 2) + '\n';
if (process.argv[2] === '--write') {
  writeFileSync(GOLDENS, text);
} else {
  assert.deepEqual(goldens, JSON.parse(readFileSync(GOLDENS, 'utf8')));
  console.log('ok    aws sigv4 goldens');
}
