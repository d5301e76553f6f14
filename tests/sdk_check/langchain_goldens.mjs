// Records how LangChain adds message chunks up, as goldens for our C++ port
// (tests/zintra_ridizirad/langchain_core/). The reference is the JavaScript sibling of the Python
// package, @langchain/core (pinned in package.json): each case's chunks are built as
// AIMessageChunk objects and added in order with concat(), and the sum's fields are written down.
//
//   cd tests/sdk_check && npm ci && node langchain_goldens.mjs           (writes the goldens)
//   node tests/sdk_check/langchain_goldens.mjs --check                    (scripts/sdk-check.sh)
//
// Writes tests/data/langchain/chunk_goldens.json (committed; the C++ tests need no node); with
// --check, compares what the package gives now with the committed file and fails on a difference. Cases
// where the Python package is known to answer differently are kept out of here and tested apart.
import { readFileSync, writeFileSync } from 'node:fs';
import { AIMessageChunk } from '@langchain/core/messages';

const call = (name, args, id, index) => ({ name, args, id, index, type: 'tool_call_chunk' });
const piece = (args, index) => ({ args, index, type: 'tool_call_chunk' });
const argsCase = (args) => [{ content: '', tool_call_chunks: [call('f', args, 'c', 0)] }];

const cases = {
  text: [{ content: 'Hel' }, { content: '' }, { content: 'lo' }],
  three_chunks_with_tool_call_and_usage: [
    {
      content: 'Hel',
      tool_call_chunks: [call('get_weather', '{"ci', 'call_1', 0)],
      usage_metadata: { input_tokens: 5, output_tokens: 1, total_tokens: 6, input_token_details: { cache_read: 2 } },
    },
    {
      content: '',
      tool_call_chunks: [piece('ty":"x"}', 0)],
      usage_metadata: { input_tokens: 0, output_tokens: 3, total_tokens: 3, output_token_details: { reasoning: 1 } },
    },
    { content: 'lo', response_metadata: { finish_reason: 'stop' } },
  ],
  list_content_by_index: [
    { content: [{ type: 'text', text: 'A', index: 0 }] },
    { content: [{ type: 'text', text: 'B', index: 0 }, { type: 'tool_use', id: 'toolu_1', name: 'f', input: '{"a"', index: 1 }] },
    { content: [{ type: 'tool_use', input: ': 1}', index: 1 }] },
    { content: [{ type: 'text', text: 'C', index: 2 }] },
  ],
  list_content_without_index: [
    { content: [{ type: 'text', text: 'a' }] },
    { content: [{ type: 'text', text: 'b' }] },
  ],
  empty_text_then_list: [{ content: '' }, { content: [{ type: 'text', text: 'b', index: 0 }] }],
  text_then_list: [{ content: 'a' }, { content: [{ type: 'text', text: 'b', index: 0 }] }],
  list_then_text: [{ content: [{ type: 'text', text: 'a', index: 0 }] }, { content: 'b' }, { content: '' }],
  parallel_tool_call_fragments: [
    { content: '', tool_call_chunks: [call('a', '{"x":', 'call_a', 0), call('b', '', 'call_b', 1)] },
    { content: '', tool_call_chunks: [piece('{"y": [1, ', 1)] },
    { content: '', tool_call_chunks: [piece(' 1}', 0)] },
    { content: '', tool_call_chunks: [piece('2]}', 1)] },
    { content: '', tool_call_chunks: [call('c', '', 'call_c', 2)] },
  ],
  bad_arguments: [
    {
      content: '',
      tool_call_chunks: [call('not_json', 'abc', 'c1', 0), call('a_list', '[1]', 'c2', 1), call('extra_closer', '{"a": 1}}', 'c3', 2),
                         call('null', 'null', 'c4', 3), call('text', '"str"', 'c5', 4), call('fine', '{"ok": true}', 'c6', 5)],
    },
  ],
  partial_string: argsCase('{"a": "x'),
  partial_nested: argsCase('{"a": [1, {"b": 2'),
  partial_key: argsCase('{"a"'),
  partial_trailing_comma: argsCase('{"a": 1,'),
  partial_number: argsCase('{"a": 1.'),
  empty_arguments: argsCase(''),
  newline_in_string: argsCase('{"a": "line\nbreak"}'),
  nested_usage: [
    { content: '', usage_metadata: { input_tokens: 1, output_tokens: 2, total_tokens: 3, input_token_details: { cache_read: 1, audio: 0 } } },
    { content: 'x' },
    {
      content: '',
      usage_metadata: {
        input_tokens: 4, output_tokens: 5, total_tokens: 9,
        input_token_details: { cache_creation: 2, cache_read: 3 }, output_token_details: { reasoning: 3 },
      },
    },
  ],
  metadata_merge: [
    { content: '', id: 'run-1', response_metadata: { model_name: 'gpt', n: 1, nested: { x: 'a', k: [{ index: 0, t: 'p' }] }, flag: true } },
    { content: '', id: 'run-1', response_metadata: { n: 2, nested: { x: 'b', k: [{ index: 0, t: 'q' }, { index: 1, t: 'r' }] }, finish_reason: 'stop', flag: true } },
  ],
  first_id_kept: [{ content: 'a', id: 'chatcmpl-1' }, { content: 'b', id: 'chatcmpl-2' }],
  chunk_without_content_last: [
    { content: 'Hi' },
    { content: '', usage_metadata: { input_tokens: 3, output_tokens: 1, total_tokens: 4 }, response_metadata: { finish_reason: 'length' } },
  ],
};

const out = {};
for (const [name, chunks] of Object.entries(cases)) {
  let sum;
  for (const fields of chunks) {
    const chunk = new AIMessageChunk(fields);
    sum = sum === undefined ? chunk : sum.concat(chunk);
  }
  out[name] = {
    chunks,
    expected: {
      content: sum.content,
      tool_call_chunks: sum.tool_call_chunks ?? [],
      tool_calls: sum.tool_calls ?? [],
      invalid_tool_calls: sum.invalid_tool_calls ?? [],
      usage_metadata: sum.usage_metadata ?? null,
      response_metadata: sum.response_metadata ?? {},
      id: sum.id ?? null,
    },
  };
}
const target = new URL('../data/langchain/chunk_goldens.json', import.meta.url);
const text = JSON.stringify(out, null, 1) + '\n';
if (process.argv.includes('--check')) {
  if (readFileSync(target, 'utf8') !== text) {
    console.error('langchain goldens: @langchain/core now adds chunks up otherwise than tests/data/langchain/chunk_goldens.json');
    process.exit(1);
  }
  console.log(`langchain goldens: ${Object.keys(out).length} cases as committed`);
} else {
  writeFileSync(target, text);
  console.log(`wrote ${Object.keys(out).length} cases to ${target.pathname}`);
}
