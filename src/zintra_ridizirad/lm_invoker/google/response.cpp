// GoogleLMInvoker: invocation, token counting, reply parsing, streaming, grounding citations, usage.
// Replies are read as the service writes them (camelCase JSON), through the client layer.
#include <array>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>
#include <string_view>

#include "zintra_clients/google/client.hpp"
#include "zintra_clients/google/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_repair.hpp"
#include "zintra_core/text/json_scan.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/reply_tool_call.hpp"
#include "zintra_ridizirad/lm_invoker/schema/google.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "../json_members.hpp"
#include "../reply_members.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using output_transformer::OutputTransformerChain;
using GoogleKey = google::Key;
namespace pyfmt = zintra_core::pyfmt;

namespace {

using lm_invoker::detail::member_or_null;

// The client library's issue tracker, where counting with a configuration is followed.
constexpr const char* kTokenCountIssueUrl = "https://github.com/googleapis/python-genai/issues";

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::optional<std::int64_t> count_of(const Json& usage, const char* key) {
  const Json& v = member_or_null(usage, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The counts of a reply's usage metadata that the token usage is made of; a count that is absent
// or not an integer is unset.
struct UsageCounts {
  std::optional<std::int64_t> prompt, tool_use_prompt, candidates, thoughts, cached;
};

constexpr std::array<std::pair<std::string_view, std::optional<std::int64_t> UsageCounts::*>, 5> USAGE_COUNTS{{
    {"promptTokenCount", &UsageCounts::prompt},
    {"toolUsePromptTokenCount", &UsageCounts::tool_use_prompt},
    {"candidatesTokenCount", &UsageCounts::candidates},
    {"thoughtsTokenCount", &UsageCounts::thoughts},
    {"cachedContentTokenCount", &UsageCounts::cached},
}};

UsageCounts usage_counts_of(const Json& usage) {
  UsageCounts counts;
  for (const auto& [key, field] : USAGE_COUNTS) counts.*field = count_of(usage, key.data());
  return counts;
}

// Tool-use prompt tokens count as input, thoughts as output.
schema::TokenUsage token_usage_of(const UsageCounts& c) {
  return schema::TokenUsage::from_token_details(c.prompt.value_or(0) + c.tool_use_prompt.value_or(0),
                                                c.candidates.value_or(0) + c.thoughts.value_or(0), c.cached,
                                                std::nullopt, c.thoughts);
}

// Standard or URL-safe base64, padded or not (the API writes bytes fields as base64).
std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// The parts of every candidate, in order. A reply (or chunk) that is not an object, or whose
// "candidates" is not a list, raises the provider's invalid-response error: read on, it would be
// an empty success. Names the field, never the body.
std::vector<const Json*> parts_of(const Json& response) {
  std::vector<const Json*> out;
  auto invalid_response = [](std::string_view field, const char* expected, const Json& value) {
    return zintra_clients::provider::invalid_response(zintra_clients::google::error_family(),
                                                      zintra_clients::provider::kGoogleInvalidResponse, field, expected, value);
  };
  if (!response.is_object()) throw invalid_response("", "an object", response);
  const Json& candidates = member_or_null(response, "candidates");
  if (!candidates.is_null() && !candidates.is_array()) throw invalid_response("candidates", "a list", candidates);
  if (!candidates.is_array()) return out;
  for (const Json& candidate : candidates) {
    const Json& parts = member_or_null(member_or_null(candidate, "content"), "parts");
    if (!parts.is_array()) continue;
    for (const Json& part : parts) out.push_back(&part);
  }
  return out;
}

// Marks a member read in `seen`; false when it was read before. A scan refuses a repeated member:
// json_loads would keep the last of them.
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// Reads a chunk that is one candidate's one piece of text without a tree:
//   {"candidates": [{"content": {"parts": [{"text": "Hel"}], "role": "model"}, "index": 0}],
//    "usageMetadata": {...}, "modelVersion": "...", "responseId": "..."}
// (members in any order; the ones whose values nothing reads optional). Such a chunk has no
// finish reason, so its usage is not read, no grounding and no other part kind. Anything else (a
// finish reason, a thought, another member, several candidates or parts, a repeated member, text
// the scanner does not take) gives nullopt: the chunk is parsed.
std::optional<std::string> scan_text_chunk(std::string_view data) {
  using namespace std::literals;
  zintra_core::text::JsonScanner scan(data);
  std::optional<std::string> text;
  auto read_part = [&] {
    return scan.object([&](std::string_view key) { return key == "text"sv && !text && scan.string(&text.emplace()); }, 4);
  };
  auto read_content = [&] {
    unsigned seen = 0;
    return scan.object(
        [&](std::string_view key) {
          if (key == "parts"sv) {
            int parts = 0;
            return first_time(seen, 1) && scan.array([&] { return ++parts == 1 && read_part(); }, 3) && parts == 1;
          }
          return key == "role"sv && first_time(seen, 2) && scan.string();
        },
        2);
  };
  auto read_candidate = [&] {
    unsigned seen = 0;
    return scan.object(
        [&](std::string_view key) {
          if (key == "content"sv) return first_time(seen, 1) && read_content();
          if (key == "index"sv) return first_time(seen, 2) && scan.skip_value(2);
          if (key == "finishReason"sv) return first_time(seen, 4) && scan.null();
          return false;
        },
        1);
  };
  unsigned seen = 0;
  const bool read = scan.object([&](std::string_view key) {
    if (key == "candidates"sv) {
      int candidates = 0;
      return first_time(seen, 1) && scan.array([&] { return ++candidates == 1 && read_candidate(); }, 1) && candidates == 1;
    }
    // Members no reader looks at while no candidate has finished (repeated or not).
    for (std::string_view ignored : {"usageMetadata"sv, "modelVersion"sv, "responseId"sv, "createTime"sv})
      if (key == ignored) return scan.skip_value(1);
    return false;
  });
  if (!read || !scan.at_end() || !text) return std::nullopt;
  return text;
}

// What a standard reply of the common shape gives the output: the text parts of its candidates,
// the first candidate's finish, the usage counts.
struct PlainReply {
  std::vector<std::string> texts;            // every non-empty text part, in order
  std::optional<std::string> finish_reason;  // of the first candidate; unset or empty: unfinished
  std::optional<std::string> finish_message;
  std::optional<UsageCounts> usage;          // set when the reply has usage metadata
};

// Reads a standard reply without a tree when it holds nothing but what plain text answers hold:
//   {"candidates": [{"content": {"parts": [{"text": "..."}], "role": "model"}, "finishReason": "STOP",
//                    "index": 0, ...}],
//    "usageMetadata": {"promptTokenCount": 8, ...}, "modelVersion": "...", "responseId": "..."}
// Members that process_standard_output never looks at are skipped, whatever they hold (a text
// part's thought signature, the safety ratings, the prompt feedback of a reply with candidates).
// Anything it would act on besides text and usage (a thought, a tool call, code, inline data,
// grounding), a member read here that is repeated or of another type (json_loads would keep the
// last, the tree reading would see the other type), no candidate, or text the scanner does not
// take gives nullopt: the reply is read whole.
std::optional<PlainReply> scan_plain_reply(std::string_view body) {
  using namespace std::literals;
  zintra_core::text::JsonScanner scan(body);
  PlainReply reply;
  auto text_or_null = [&](std::optional<std::string>& out) {
    return scan.peek() == 'n' ? scan.null() : scan.string(&out.emplace());
  };
  // Depths as json_loads counts them: the reply's members at 1, a part's members at 6.
  auto read_part = [&] {
    unsigned seen = 0;
    std::string text;
    const bool read = scan.object(
        [&](std::string_view key) {
          if (key == "text"sv) return first_time(seen, 1) && scan.string(&text);
          for (std::string_view acted_on :
               {"thought"sv, "functionCall"sv, "executableCode"sv, "codeExecutionResult"sv, "inlineData"sv})
            if (key == acted_on) return false;
          return scan.skip_value(6);
        },
        5);
    if (read && !text.empty()) reply.texts.push_back(std::move(text));
    return read;
  };
  auto read_content = [&] {
    unsigned seen = 0;
    return scan.object(
        [&](std::string_view key) {
          if (key == "parts"sv) return first_time(seen, 1) && scan.array(read_part, 4);
          return scan.skip_value(4);
        },
        3);
  };
  std::size_t candidates = 0;
  auto read_candidate = [&] {
    const bool first = candidates++ == 0;
    unsigned seen = 0;
    return scan.object(
        [&](std::string_view key) {
          if (key == "content"sv) return first_time(seen, 1) && read_content();
          // Only the first candidate's finish and grounding are read.
          if (first && key == "finishReason"sv) return first_time(seen, 2) && text_or_null(reply.finish_reason);
          if (first && key == "finishMessage"sv) return first_time(seen, 4) && text_or_null(reply.finish_message);
          if (first && key == "groundingMetadata"sv) return first_time(seen, 8) && scan.null();
          return scan.skip_value(3);
        },
        2);
  };
  auto read_usage = [&] {
    UsageCounts& counts = reply.usage.emplace();
    unsigned seen = 0;
    return scan.object(
        [&](std::string_view key) {
          for (unsigned i = 0; i < USAGE_COUNTS.size(); ++i) {
            const auto& [name, field] = USAGE_COUNTS[i];
            if (key == name) return first_time(seen, 1u << i) && scan.integer((counts.*field).emplace());
          }
          return scan.skip_value(2);
        },
        1);
  };
  unsigned seen = 0;
  const bool read = scan.object([&](std::string_view key) {
    if (key == "candidates"sv) return first_time(seen, 1) && scan.array(read_candidate, 1) && candidates > 0;
    if (key == "usageMetadata"sv) return first_time(seen, 2) && read_usage();
    return scan.skip_value(1);
  });
  if (!read || !scan.at_end() || candidates == 0) return std::nullopt;
  return reply;
}

const Json* first_candidate(const Json& response) {
  const Json& candidates = member_or_null(response, "candidates");
  if (!candidates.is_array() || candidates.empty()) return nullptr;
  return &candidates[0];
}

// A record's field dump as the client library gives it: snake_case names, nested records as
// mappings, the record's declared fields present (null when absent), in the record's order.
std::string snake_of(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

Json dump_record(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(dump_record(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[snake_of(it.key())] = dump_record(it.value());
  return out;
}

Json dump_with_fields(const Json& record, std::initializer_list<const char*> fields, const char* skip = nullptr) {
  Json present = dump_record(record);
  Json out = Json::object();
  for (const char* field : fields) out[field] = present.contains(field) ? present[field] : Json(nullptr);
  for (auto it = present.begin(); it != present.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = it.value();
  if (skip) out.erase(skip);
  return out;
}

// A call of Gemini's has no id of its own: its id is its function's name, which the function
// response sent back names again. Calls of one function in one reply would share that id and
// their results could not be told apart: each of those gets the name and its place among that
// function's calls ("get_weather#1", "get_weather#2"). No function name holds '#', so such an id
// never meets another call's; a call whose name is unique in the reply keeps it as its id.
void make_tool_call_ids_unique(schema::LMOutput& output) {
  std::vector<schema::ToolCall*> calls;
  for (auto& item : output.outputs)
    if (item.type == schema::LMOutputType::TOOL_CALL)
      if (auto* call = std::get_if<schema::ToolCall>(&item.output)) calls.push_back(call);
  if (calls.size() < 2) return;
  std::map<std::string, int> counts;
  std::set<std::string> taken;
  for (const auto* call : calls) {
    ++counts[call->id];
    taken.insert(call->id);
  }
  std::map<std::string, int> places;
  for (auto* call : calls) {
    if (counts[call->id] < 2) continue;
    int& place = places[call->id];
    std::string id;
    do id = call->id + "#" + std::to_string(++place);
    while (taken.count(id));
    taken.insert(id);
    call->id = std::move(id);
  }
}

// What process_standard_output (with the citations and analytics it reads) looks at in a reply.
constexpr std::array<std::string_view, 3> STANDARD_REPLY_MEMBERS{"candidates", "promptFeedback", "usageMetadata"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Invocation

Task<schema::LMOutput> GoogleLMInvoker::do_invoke(Json messages, const Kwargs& config, OutputTransformerChain* streamer,
                                                  bool stream) {
  auto& models = client().aio().models();
  schema::LMOutput output;
  if (!stream || !streamer) {
    // A reply of the common shape goes straight into the output; any other is read for the
    // members the output is built from, not into a whole tree.
    auto pending = models.generate_content_text(model_name(), std::move(messages), config);
    const std::string body = co_await std::move(pending);
    if (read_plain_reply(body, output)) co_return output;
    const Json response = detail::read_reply_members(body, STANDARD_REPLY_MEMBERS);
    auto processing = process_standard_output(response, output);
    co_await std::move(processing);
    co_return output;
  }
  schema::StreamBuffer buffer;
  auto opening = models.generate_content_stream(model_name(), std::move(messages), config);
  auto chunks = co_await std::move(opening);
  // With a response schema every text goes through the lenient loader: no chunk is read directly.
  const bool scan_text = !response_schema();
  output_transformer::ContentEventSlot<schema::ResponseEvent> text_events;
  while (true) {
    // Chunks that a read has already brought are taken without a suspension; a view of the data
    // lasts until the next read from the stream.
    std::optional<std::string_view> data = chunks->try_next_data_view();
    if (!data) {
      auto reading = chunks->next_data_view();
      data = co_await std::move(reading);
      if (!data) break;
    }
    if (scan_text) {
      if (auto text = scan_text_chunk(*data)) {
        streamer->mark_first_chunk();
        if (text->empty()) continue;
        if (buffer.text.empty()) {
          auto streaming = stream_text(*text, buffer, *streamer);
          co_await std::move(streaming);
          continue;
        }
        // Most of a stream: a piece of the open response block, its event refilled and handed
        // over without a coroutine where the chain allows.
        auto emission = streamer->emit_reused(text_events.next(buffer.id, *text));
        if (emission) co_await std::move(*emission);
        buffer.text += *text;
        continue;
      }
    }
    Json chunk = chunks->parse_data(*data);
    auto processing = process_stream_chunk(chunk, output, buffer, *streamer);
    co_await std::move(processing);
  }
  // Every whole reply ends with a finish reason (or a blocked prompt): without one the stream was
  // cut, and its partial text is no answer.
  if (output.finish_details.empty()) chunks->raise_incomplete();
  auto finishing = finish_stream(output, buffer, *streamer);
  co_await std::move(finishing);
  co_return output;
}

Task<std::int64_t> GoogleLMInvoker::do_count_input_tokens(Json messages, const Kwargs& config) {
  const bool uses_tools = !tools().empty() || !native_tools().empty();
  if (config.contains(GoogleKey::SYSTEM_INSTRUCTION) || response_schema() || uses_tools)
    logger().warning(std::string("Due to limitations in the Google GenAI SDK (") + kTokenCountIssueUrl +
                     "), input token counting for system instructions, response schemas, tools, native tools, and "
                     "data stores is currently not supported. The reported token count may be lower than the actual "
                     "token usage when these features are enabled.");
  auto pending = client().aio().models().count_tokens(model_name(), std::move(messages));
  Json reply = co_await std::move(pending);
  co_return count_of(reply, "totalTokens").value_or(0);
}

Task<schema::ContextWindow> GoogleLMInvoker::do_get_context_window() {
  auto pending = client().aio().models().get(model_name());
  Json info = co_await std::move(pending);
  co_return schema::ContextWindow(count_of(info, "inputTokenLimit"), count_of(info, "outputTokenLimit"));
}

// ---------------------------------------------------------------------------------------------
// Parts

Task<void> GoogleLMInvoker::flush_text_buffer(schema::StreamBuffer* buffer, schema::LMOutput& output,
                                              OutputTransformerChain* streamer) const {
  if (!buffer || buffer->text.empty()) co_return;
  if (response_schema()) {
    // A streamed structured answer is read whole, as the standard reply's one text is.
    output.add_structured(std::vector<schema::StructuredOutput>{
        parse_structured_output(zintra_core::text::json_repair_loads(buffer->text))});
    buffer->text.clear();
    co_return;
  }
  if (streamer) {
    auto emitting = streamer->emit(schema::ResponseEvent::end(buffer->id));
    co_await std::move(emitting);
  }
  output.add_text(buffer->text);
  buffer->text.clear();
  buffer->id.clear();
}

// One part through every processor in order: text or structured output, tool call, thought,
// executable code, code-execution result, inline data (standard replies only).
Task<void> GoogleLMInvoker::process_part(const Json& part, schema::LMOutput& output, schema::StreamBuffer* buffer,
                                         OutputTransformerChain* streamer) const {
  const std::string text = text_of(member_or_null(part, "text"));
  const bool thought = pyfmt::truthy(member_or_null(part, "thought"));

  // Text.
  if (!text.empty() && !thought) {
    if (response_schema() && buffer) {
      // Streamed, the answer comes in pieces that are no JSON on their own: it is kept until the
      // block closes (no events, as for a standard structured answer).
      buffer->text += text;
    } else if (response_schema()) {
      output.add_structured(std::vector<schema::StructuredOutput>{
          parse_structured_output(zintra_core::text::json_repair_loads(text))});
    } else if (!buffer) {
      output.add_text(text);
    } else {
      auto streaming = stream_text(text, *buffer, *streamer);
      co_await std::move(streaming);
    }
  }

  // Tool call: only while the invoker has tools to run.
  if (const Json& call = member_or_null(part, "functionCall"); !tools().empty() && pyfmt::truthy(call)) {
    auto flushing = flush_text_buffer(buffer, output, streamer);
    co_await std::move(flushing);
    // Read as the chat-completions invokers read theirs (reply_tool_call.hpp): arguments that are
    // not a JSON object ([1,2], "x") are refused here, not in the tool round; a call without
    // arguments has none.
    const std::string name = text_of(member_or_null(call, "name"));
    // A call without a name (a piece of Vertex AI's streamed function-call arguments, which this
    // invoker does not put together) would run no tool, or a named piece's tool with empty
    // arguments: the reply is refused as malformed.
    if (name.empty())
      throw zintra_clients::provider::invalid_response(
          zintra_clients::google::error_family(), zintra_clients::provider::kGoogleInvalidResponse, "functionCall.name",
          "the name of the called function", member_or_null(call, "name"));
    const Json& args = member_or_null(call, "args");
    schema::ToolCall tool_call = read_reply_tool_call(
        Json{{"id", name}, {"name", name}, {"args", args.is_null() ? Json::object() : args}},
        api_key_ ? std::optional<std::string_view>(api_key_->get_secret_value()) : std::nullopt);
    if (const Json& signature = member_or_null(part, "thoughtSignature"); signature.is_string() && !signature.empty())
      tool_call.data = base64_decode(signature.get<std::string>());
    output.add_tool_call(std::move(tool_call));
  }

  // Thought.
  if (thinking().enabled && !text.empty() && thought) {
    auto flushing = flush_text_buffer(buffer, output, streamer);
    co_await std::move(flushing);
    output.add_thinking(schema::Thinking{.thinking = text});
    if (streamer) {
      const std::string id = zintra_core::utils::uuid4();
      auto starting = streamer->emit(schema::ThinkingEvent::start(id));
      co_await std::move(starting);
      auto emitting = streamer->emit(schema::ThinkingEvent::content(id, text));
      co_await std::move(emitting);
      auto ending = streamer->emit(schema::ThinkingEvent::end(id));
      co_await std::move(ending);
    }
  }

  // Executable code. The open response block closes first, so the output keeps the order of
  // the parts as a standard reply of the same content does.
  if (const Json& code = member_or_null(part, "executableCode"); pyfmt::truthy(code)) {
    auto flushing = flush_text_buffer(buffer, output, streamer);
    co_await std::move(flushing);
    const std::string source = text_of(member_or_null(code, "code"));
    if (streamer) {
      const std::string id = zintra_core::utils::uuid4();
      auto starting = streamer->emit(schema::CodeEvent::start(id));
      co_await std::move(starting);
      auto emitting = streamer->emit(schema::CodeEvent::content(id, source));
      co_await std::move(emitting);
      auto ending = streamer->emit(schema::CodeEvent::end(id));
      co_await std::move(ending);
    }
    output.add_code_exec_result(schema::CodeExecResult{.id = text_of(member_or_null(code, "id")), .code = source});
  }

  // Code-execution result: joins the latest unanswered code item of the same id.
  if (const Json& result = member_or_null(part, "codeExecutionResult"); pyfmt::truthy(result)) {
    const std::string printed = text_of(member_or_null(result, "output"));
    const std::string id = text_of(member_or_null(result, "id"));
    if (!printed.empty()) {
      for (auto it = output.outputs.rbegin(); it != output.outputs.rend(); ++it) {
        if (it->type != schema::LMOutputType::CODE_EXEC_RESULT) continue;
        auto* item = std::get_if<schema::CodeExecResult>(&it->output);
        if (!item || item->id != id) continue;
        item->id.clear();
        item->output.emplace_back(printed);
        break;
      }
    }
  }

  // Inline data: generated images, when image generation is on.
  if (const Json& inline_data = member_or_null(part, "inlineData"); !buffer && image_generation_tool_ && pyfmt::truthy(inline_data)) {
    auto attachment = schema::Attachment::from_bytes(base64_decode(text_of(member_or_null(inline_data, "data"))));
    output.add_attachment(std::make_shared<schema::Attachment>(std::move(attachment)));
  }
}

Task<void> GoogleLMInvoker::stream_text(const std::string& text, schema::StreamBuffer& buffer,
                                        OutputTransformerChain& streamer) const {
  if (buffer.text.empty()) {
    buffer.id = zintra_core::utils::uuid4();
    auto starting = streamer.emit(schema::ResponseEvent::start(buffer.id));
    co_await std::move(starting);
  }
  auto emitting = streamer.emit(schema::ResponseEvent::content(buffer.id, text));
  co_await std::move(emitting);
  buffer.text += text;
}

Task<void> GoogleLMInvoker::process_standard_output(const Json& response, schema::LMOutput& output) const {
  for (const Json* part : parts_of(response)) {
    auto processing = process_part(*part, output, nullptr, nullptr);
    co_await std::move(processing);
  }
  make_tool_call_ids_unique(output);
  process_citation(response, output);
  process_analytics(response, output);
}

bool GoogleLMInvoker::read_plain_reply(std::string_view body, schema::LMOutput& output) const {
  // A structured answer's text goes through the lenient loader: the whole reading does that.
  if (response_schema()) return false;
  std::optional<PlainReply> reply = scan_plain_reply(body);
  if (!reply) return false;
  for (std::string& text : reply->texts) output.add_text(std::move(text));
  if (!reply->finish_reason || reply->finish_reason->empty()) return true;
  if (reply->usage) record_token_usage(output, [&] { return token_usage_of(*reply->usage); });
  output.finish_details =
      detail::json_object(GoogleKey::FINISH_REASON, std::move(*reply->finish_reason), GoogleKey::FINISH_MESSAGE,
                          reply->finish_message ? Json(std::move(*reply->finish_message)) : Json(nullptr));
  return true;
}

Task<void> GoogleLMInvoker::process_stream_chunk(const Json& chunk, schema::LMOutput& output,
                                                 schema::StreamBuffer& buffer, OutputTransformerChain& streamer) const {
  streamer.mark_first_chunk();
  for (const Json* part : parts_of(chunk)) {
    auto processing = process_part(*part, output, &buffer, &streamer);
    co_await std::move(processing);
  }
  process_citation(chunk, output, &buffer);
  process_analytics(chunk, output);
}

Task<void> GoogleLMInvoker::finish_stream(schema::LMOutput& output, schema::StreamBuffer& buffer,
                                          OutputTransformerChain& streamer) const {
  auto flushing = flush_text_buffer(&buffer, output, &streamer);
  co_await std::move(flushing);
  make_tool_call_ids_unique(output);
  if (!buffer.citations.empty()) {
    output.add_citation(std::move(buffer.citations));
    buffer.citations.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Citations, usage and finish details

void GoogleLMInvoker::process_citation(const Json& response, schema::LMOutput& output,
                                       schema::StreamBuffer* buffer) const {
  const Json* candidate = first_candidate(response);
  if (!candidate) return;
  const Json& grounding = member_or_null(*candidate, "groundingMetadata");
  if (!pyfmt::truthy(grounding)) return;
  std::vector<zintra_core::schema::Chunk> citations;
  const Json& chunks = member_or_null(grounding, "groundingChunks");
  if (chunks.is_array()) {
    for (const Json& chunk : chunks) {
      if (const Json& retrieved = member_or_null(chunk, "retrievedContext"); pyfmt::truthy(retrieved)) {
        citations.emplace_back(member_or_null(retrieved, "text"),
                               dump_with_fields(retrieved, {"document_name", "rag_chunk", "text", "title", "uri"}, GoogleKey::TEXT));
      }
      if (const Json& web = member_or_null(chunk, "web"); pyfmt::truthy(web))
        citations.emplace_back(Json(nullptr), dump_with_fields(web, {"domain", "title", "uri"}));
    }
  }
  if (buffer) {
    for (auto& c : citations) buffer->citations.push_back(std::move(c));
  } else if (!citations.empty()) {
    output.add_citation(std::move(citations));
  }
}

void GoogleLMInvoker::process_analytics(const Json& response, schema::LMOutput& output) const {
  const Json* candidate = first_candidate(response);
  if (!candidate) {
    const Json& feedback = member_or_null(response, "promptFeedback");
    if (pyfmt::truthy(member_or_null(feedback, "blockReason"))) {
      output.finish_details = Json::object();
      output.finish_details[GoogleKey::FINISH_REASON] = member_or_null(feedback, "blockReason");
      output.finish_details[GoogleKey::FINISH_MESSAGE] = member_or_null(feedback, "blockReasonMessage");
    }
    return;
  }
  if (!pyfmt::truthy(member_or_null(*candidate, "finishReason"))) return;
  // A reply without usage metadata leaves the usage as it is: there is nothing to report.
  if (const Json& usage = member_or_null(response, "usageMetadata"); usage.is_object()) {
    // Counts the usage record refuses (cached above the prompt, a negative count) leave the answer
    // without usage, marked invalid, on the standard, streamed and batch roads alike.
    record_token_usage(output, [&] { return token_usage_of(usage_counts_of(usage)); });
  }
  output.finish_details = Json::object();
  output.finish_details[GoogleKey::FINISH_REASON] = member_or_null(*candidate, "finishReason");
  output.finish_details[GoogleKey::FINISH_MESSAGE] = member_or_null(*candidate, "finishMessage");
}

}  // namespace zintra_ridizirad::lm_invoker
