// AnthropicLMInvoker: the calls (standard or streamed Messages, token counting, the context
// window), a reply to LMOutput, and stream events to block events.
#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_clients/anthropic/client.hpp"
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_clients/provider/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_scan.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/reply_tool_call.hpp"
#include "zintra_ridizirad/lm_invoker/schema/anthropic.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "../json_members.hpp"
#include "../reply_members.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_clients::anthropic::AsyncAnthropic;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using output_transformer::OutputTransformerChain;
namespace ant = anthropic_schema;

namespace {

AsyncAnthropic& raw_client(const std::shared_ptr<client_management::ManagedClient>& client) {
  auto hooked = std::dynamic_pointer_cast<client_management::HookedClient<AsyncAnthropic>>(client);
  if (!hooked) throw zintra_core::TypeError("the Anthropic invoker's client is not an AsyncAnthropic client");
  return *hooked->raw_client();
}

// A field of a mapping; null when absent or when `object` is not a mapping. Looked up where it
// is, without a std::string of the key (every block and stream event reads several).
const Json& field(const Json& object, std::string_view key) {
  static const Json null;
  const Json* member = detail::find_member(object, key);
  return member ? *member : null;
}

const std::string& text_of(const Json& value) {
  static const std::string empty;
  return value.is_string() ? value.get_ref<const std::string&>() : empty;
}

bool is_type(const Json& block, const char* type) { return text_of(field(block, ant::Key::TYPE)) == type; }

std::optional<std::int64_t> count_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// What the counting endpoint takes besides the model and the messages (its request schema and
// the client's call options); anything else would be refused there.
const std::set<std::string, std::less<>>& counting_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "system",          "tools",        "tool_choice",        "thinking",      "cache_control",
      "context_management", "mcp_servers", "output_config",     "output_format", ant::Key::BETAS,
      ant::Key::EXTRA_HEADERS, ant::Key::EXTRA_QUERY, ant::Key::EXTRA_BODY, ant::Key::TIMEOUT};
  return keys;
}

template <class E>
Task<void> emit(OutputTransformerChain& streamer, E event) {
  auto emitting = streamer.emit(std::move(event));
  co_await std::move(emitting);
}

}  // namespace

namespace {

// What process_standard_output (with the analytics it reads) looks at in a message.
constexpr std::array<std::string_view, 3> STANDARD_REPLY_MEMBERS{"content", "usage", "stop_reason"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The calls

Task<schema::LMOutput> AnthropicLMInvoker::do_invoke(Json messages, const Kwargs& config,
                                                     OutputTransformerChain* streamer, bool stream) {
  if (stream && !streamer) throw std::logic_error("a streamed call needs its streamer");
  auto call = [this, &messages, &config, streamer, stream](std::shared_ptr<client_management::ManagedClient> client)
      -> Task<schema::LMOutput> {
    AsyncAnthropic& anthropic = raw_client(client);
    if (!stream) {
      // The reply is read for the members the output is built from, not into a whole tree.
      auto created = anthropic.beta().messages().create_text(Json(model_name_), std::move(messages), config);
      const std::string body = co_await std::move(created);
      // The common shape straight from the text; any other message as a tree of its members.
      std::optional<schema::LMOutput> plain = zintra_clients::provider::guard_memory(
          "reading a reply as JSON", [&] { return read_plain_message(body); });
      if (plain) co_return std::move(*plain);
      Json message = zintra_clients::provider::guard_memory(
          "reading a reply as JSON", [&] { return detail::read_reply_members(body, STANDARD_REPLY_MEMBERS); });
      auto processed = process_standard_output(std::move(message));
      co_return co_await std::move(processed);
    }
    auto opened = anthropic.beta().messages().stream(Json(model_name_), std::move(messages), config);
    auto events = co_await std::move(opened);
    // Read to the end inside the client scope: an ephemeral client lives until the last event.
    auto processed = invoke_streaming(*events, *streamer);
    co_return co_await std::move(processed);
  };
  auto pending = get_client(std::move(call));
  co_return co_await std::move(pending);
}

Task<std::int64_t> AnthropicLMInvoker::do_count_input_tokens(Json messages, const Kwargs& config) {
  Kwargs params;
  for (const auto& key : config.keys()) {
    if (counting_keys().contains(key)) {
      if (auto value = config.find(key)) params.set(key, std::move(*value));
    } else if (key != ant::Key::MAX_TOKENS) {
      logger().debug("Token counting does not take " + zintra_core::pyfmt::repr(key) + "; it is left out of the count.");
    }
  }
  auto call = [this, &messages, &params](std::shared_ptr<client_management::ManagedClient> client) -> Task<std::int64_t> {
    auto counting = raw_client(client).beta().messages().count_tokens(Json(model_name_), std::move(messages), params);
    Json reply = co_await std::move(counting);
    auto tokens = count_of(field(reply, "input_tokens"));
    if (!tokens) throw zintra_core::TypeError("The token count reply carries no integer \"input_tokens\"");
    co_return *tokens;
  };
  auto pending = get_client(std::move(call));
  co_return co_await std::move(pending);
}

Task<schema::ContextWindow> AnthropicLMInvoker::do_get_context_window() {
  auto call = [this](std::shared_ptr<client_management::ManagedClient> client) -> Task<schema::ContextWindow> {
    auto retrieving = raw_client(client).models().retrieve(model_name_);
    Json model = co_await std::move(retrieving);
    co_return schema::ContextWindow(count_of(field(model, "max_input_tokens")), count_of(field(model, "max_tokens")));
  };
  auto pending = get_client(std::move(call));
  co_return co_await std::move(pending);
}

// ---------------------------------------------------------------------------------------------
// A complete reply

namespace {

// A message (or stream event) that is not an object, or whose "content" is not a list, raises the
// provider's invalid-response error: read on, it would be an empty success. Names the field,
// never the body.
void check_reply_shape(const Json& message, const char* list_member) {
  auto invalid_response = [](std::string_view field, const char* expected, const Json& value) {
    return zintra_clients::provider::invalid_response(zintra_clients::anthropic::error_family(),
                                                      zintra_clients::provider::kAnthropicInvalidResponse, field, expected, value);
  };
  if (!message.is_object()) throw invalid_response("", "an object", message);
  auto it = message.find(list_member);
  if (it != message.end() && !it->is_null() && !it->is_array()) throw invalid_response(list_member, "a list", *it);
}

}  // namespace

Task<schema::LMOutput> AnthropicLMInvoker::process_standard_output(Json message) const {
  check_reply_shape(message, ant::Key::CONTENT);
  schema::LMOutput output;
  const Json& content = field(message, ant::Key::CONTENT);
  if (content.is_array()) {
    for (const auto& block : content) {
      auto text = process_text(block, output);
      co_await std::move(text);
      process_tool_call(block, output);
      auto thinking = process_thinking(block, output);
      co_await std::move(thinking);
      auto code = process_code_exec(block, output);
      co_await std::move(code);
      process_code_exec_result(block, output);
      process_citations(block, output);
    }
  }
  process_analytics(message, output);
  postprocess_output(output);
  co_return output;
}

Task<void> AnthropicLMInvoker::process_text(const Json& block, schema::LMOutput& output, OutputTransformerChain* streamer,
                                            const std::string& block_id) const {
  if (!is_type(block, ant::OutputType::TEXT)) co_return;
  // A started block always ends, an empty one too; only a non-empty text becomes an item.
  if (streamer) {
    auto emitting = emit(*streamer, schema::ResponseEvent::end(block_id));
    co_await std::move(emitting);
  }
  const std::string& text = text_of(field(block, ant::Key::TEXT));
  if (!text.empty()) output.add_text(text);
}

void AnthropicLMInvoker::process_tool_call(const Json& block, schema::LMOutput& output) const {
  if (!is_type(block, ant::OutputType::TOOL_USE)) return;
  const Json& input = field(block, ant::Key::INPUT);
  if (response_schema()) {
    // The forced response-schema tool: its input is the structured output.
    std::visit([&](auto&& structured) { output.add_structured(std::move(structured)); }, parse_structured_output(input));
    return;
  }
  // Read as the chat-completions invokers read theirs (reply_tool_call.hpp): an input that is not a
  // JSON object ([1,2], "x") is refused here, not in the tool round.
  const Json& key = field(client_kwargs(), ant::Key::API_KEY);
  output.add_tool_call(read_reply_tool_call(Json{{"id", text_of(field(block, ant::Key::ID))},
                                                 {"name", text_of(field(block, ant::Key::NAME))},
                                                 {"args", input.is_null() ? Json::object() : input}},
                                            key.is_string() ? std::optional<std::string_view>(key.get_ref<const std::string&>())
                                                            : std::nullopt));
}

Task<void> AnthropicLMInvoker::process_thinking(const Json& block, schema::LMOutput& output,
                                                OutputTransformerChain* streamer, const std::string& block_id) const {
  if (is_type(block, ant::OutputType::THINKING)) {
    output.add_thinking(schema::Thinking{.thinking = text_of(field(block, ant::Key::THINKING)),
                                         .type = ant::OutputType::THINKING,
                                         .data = text_of(field(block, ant::Key::SIGNATURE))});
    if (streamer) {
    auto emitting = emit(*streamer, schema::ThinkingEvent::end(block_id));
    co_await std::move(emitting);
  }
  } else if (is_type(block, ant::OutputType::REDACTED_THINKING)) {
    // Started no event, so ends none.
    output.add_thinking(schema::Thinking{.type = ant::OutputType::REDACTED_THINKING, .data = text_of(field(block, ant::Key::DATA))});
  }
}

Task<void> AnthropicLMInvoker::process_code_exec(const Json& block, schema::LMOutput& output,
                                                 OutputTransformerChain* streamer, const std::string& block_id) const {
  if (!is_type(block, ant::OutputType::SERVER_TOOL_USE)) co_return;
  if (streamer) {
    auto emitting = emit(*streamer, schema::CodeEvent::end(block_id));
    co_await std::move(emitting);
  }
  const Json& input = field(block, ant::Key::INPUT);
  output.add_code_exec_result(schema::CodeExecResult{.id = text_of(field(block, ant::Key::ID)),
                                                     .code = (input.is_null() ? Json::object() : input).dump()});
}

void AnthropicLMInvoker::process_code_exec_result(const Json& block, schema::LMOutput& output) const {
  if (!is_type(block, ant::OutputType::BASH_CODE_EXECUTION_TOOL_RESULT)) return;
  const Json& content = field(block, ant::Key::CONTENT);
  if (content.is_null()) return;
  std::string text = content.is_string() ? content.get<std::string>() : content.dump();
  if (text.empty()) return;
  const std::string& tool_use_id = text_of(field(block, ant::Key::TOOL_USE_ID));
  const std::string code_exec = std::string(zintra_core::enums::value(schema::LMOutputType::CODE_EXEC_RESULT));
  for (auto it = output.outputs.rbegin(); it != output.outputs.rend(); ++it) {
    if (it->type != code_exec) continue;
    auto* record = std::get_if<schema::CodeExecResult>(&it->output);
    if (!record || record->id != tool_use_id) continue;
    // Each record takes one result: its id goes with it.
    record->id.clear();
    record->output.emplace_back(std::move(text));
    return;
  }
}

void AnthropicLMInvoker::process_citations(const Json& block, schema::LMOutput& output) const {
  if (!is_type(block, ant::OutputType::TEXT)) return;
  const Json& citations = field(block, "citations");
  if (!citations.is_array() || citations.empty()) return;
  const std::string& block_text = text_of(field(block, ant::Key::TEXT));
  std::vector<zintra_core::schema::Chunk> chunks;
  for (const auto& citation : citations) {
    Json metadata = Json::object();
    if (citation.is_object())
      for (auto it = citation.begin(); it != citation.end(); ++it)
        if (it.key() != ant::Key::CITED_TEXT && !it.key().starts_with(ant::Key::ENCRYPTED)) metadata[it.key()] = it.value();
    metadata[ant::Key::OUTPUT_TEXT] = block_text;
    chunks.emplace_back(field(citation, ant::Key::CITED_TEXT), std::move(metadata));
  }
  output.add_citation(std::move(chunks));
}

void AnthropicLMInvoker::process_analytics(const Json& message, schema::LMOutput& output) const {
  const Json& usage = field(message, "usage");
  const Json& details = field(usage, "output_tokens_details");
  record_analytics({.input = count_of(field(usage, "input_tokens")).value_or(0),
                    .output = count_of(field(usage, "output_tokens")).value_or(0),
                    .cache_read = count_of(field(usage, "cache_read_input_tokens")).value_or(0),
                    .cache_write = count_of(field(usage, "cache_creation_input_tokens")).value_or(0),
                    .thinking = details.is_null() ? 0 : count_of(field(details, "thinking_tokens")).value_or(0)},
                   field(message, ant::Key::STOP_REASON), output);
}

void AnthropicLMInvoker::record_analytics(const UsageCounts& counts, Json stop_reason, schema::LMOutput& output) const {
  // Thinking counted above the output, or a negative count, leaves the answer without usage,
  // marked invalid, on the standard, streamed and batch roads alike.
  record_token_usage(output, [&] {
    return schema::TokenUsage::from_token_details(counts.input + counts.cache_read + counts.cache_write, counts.output,
                                                  counts.cache_read, counts.cache_write, counts.thinking);
  });
  output.finish_details[ant::Key::STOP_REASON] = std::move(stop_reason);
}

namespace {

// What read_plain_message takes from a message: the texts of its text blocks, straight into the
// output as they come (a message that turns out to need the whole-tree road drops it), and its
// analytics. Every reader answers false for a shape it leaves to that road: another block type, a
// citation, a repeated member, a count that is not an integer, text the scanner does not take on.
struct PlainMessage {
  schema::LMOutput output;
  AnthropicLMInvoker::UsageCounts usage;
  Json stop_reason;
};

using namespace std::string_view_literals;

class PlainMessageReader {
 public:
  explicit PlainMessageReader(std::string_view body) : scan_(body) {}

  bool read(PlainMessage& out) {
    bool content = false, usage = false, stop_reason = false;
    return scan_.object([&](std::string_view key) {
      if (key == std::string_view(ant::Key::CONTENT)) return detail::first_time(content) && read_content(out.output);
      if (key == "usage"sv) return detail::first_time(usage) && read_usage(out.usage);
      if (key == std::string_view(ant::Key::STOP_REASON)) return detail::first_time(stop_reason) && read_stop_reason(out.stop_reason);
      return scan_.skip_value(1);
    }) && scan_.at_end();
  }

 private:

  // Absent, null or a list of text blocks.
  bool read_content(schema::LMOutput& output) {
    if (scan_.null()) return true;
    return scan_.array([&] { return read_text_block(output); }, 1);
  }

  // {"type": "text", "text": ..., "citations": null or []}, other members dropped; a non-empty text
  // is kept, as process_text keeps it.
  bool read_text_block(schema::LMOutput& output) {
    bool type = false, text = false, citations = false;
    std::string_view type_text;
    std::string type_buffer, block_text;
    const bool read = scan_.object([&](std::string_view key) {
      if (key == std::string_view(ant::Key::TYPE)) return detail::first_time(type) && scan_.string(type_text, type_buffer);
      if (key == std::string_view(ant::Key::TEXT)) return detail::first_time(text) && scan_.string(&block_text);
      if (key == "citations"sv) return detail::first_time(citations) && (scan_.null() || (scan_.take('[') && scan_.take(']')));
      return scan_.skip_value(3);
    }, 2);
    if (!read || type_text != std::string_view(ant::OutputType::TEXT)) return false;
    if (!block_text.empty()) output.add_text(std::move(block_text));
    return true;
  }

  // Null (no counts) or an object of integer (or null) counts.
  bool read_usage(AnthropicLMInvoker::UsageCounts& counts) {
    if (scan_.null()) return true;
    bool input = false, output = false, cache_read = false, cache_write = false, details = false;
    return scan_.object([&](std::string_view key) {
      if (key == "input_tokens"sv) return detail::first_time(input) && count(counts.input);
      if (key == "output_tokens"sv) return detail::first_time(output) && count(counts.output);
      if (key == "cache_read_input_tokens"sv) return detail::first_time(cache_read) && count(counts.cache_read);
      if (key == "cache_creation_input_tokens"sv) return detail::first_time(cache_write) && count(counts.cache_write);
      if (key == "output_tokens_details"sv) return detail::first_time(details) && read_details(counts.thinking);
      return scan_.skip_value(2);
    }, 1);
  }

  bool read_details(std::int64_t& thinking) {
    if (scan_.null()) return true;
    bool seen = false;
    return scan_.object([&](std::string_view key) {
      if (key == "thinking_tokens"sv) return detail::first_time(seen) && count(thinking);
      return scan_.skip_value(3);
    }, 2);
  }

  bool count(std::int64_t& out) {
    if (scan_.null()) {
      out = 0;
      return true;
    }
    return scan_.integer(out);
  }

  bool read_stop_reason(Json& out) {
    if (scan_.null()) return true;
    std::string text;
    if (!scan_.string(&text)) return false;
    out = std::move(text);
    return true;
  }

  zintra_core::text::JsonScanner scan_;
};

}  // namespace

std::optional<schema::LMOutput> AnthropicLMInvoker::read_plain_message(std::string_view body) const {
  PlainMessage message;
  if (!PlainMessageReader(body).read(message)) return std::nullopt;
  record_analytics(message.usage, std::move(message.stop_reason), message.output);
  // Without citations there is nothing for postprocess_output to regroup.
  return std::move(message.output);
}

schema::LMOutput& AnthropicLMInvoker::postprocess_output(schema::LMOutput& output) const {
  const std::string citation = std::string(zintra_core::enums::value(schema::LMOutputType::CITATION));
  const std::string text = std::string(zintra_core::enums::value(schema::LMOutputType::TEXT));
  bool any_citation = false;
  for (const auto& item : output.outputs) any_citation = any_citation || item.type == citation;
  if (!any_citation) return output;

  std::vector<schema::LMOutputItem> processed;
  std::vector<schema::LMOutputItem> citation_buffer;
  std::string text_buffer;
  bool has_text = false;
  auto flush = [&] {
    if (has_text) processed.emplace_back(schema::LMOutputType::TEXT, std::move(text_buffer));
    text_buffer.clear();
    has_text = false;
    for (auto& item : citation_buffer) processed.push_back(std::move(item));
    citation_buffer.clear();
  };
  for (auto& item : output.outputs) {
    if (item.type == citation) {
      citation_buffer.push_back(std::move(item));
    } else if (item.type == text && std::holds_alternative<std::string>(item.output)) {
      text_buffer += std::get<std::string>(item.output);
      has_text = true;
    } else {
      flush();
      processed.push_back(std::move(item));
    }
  }
  flush();
  output.outputs = std::move(processed);
  return output;
}

// ---------------------------------------------------------------------------------------------
// Streams

Task<schema::LMOutput> AnthropicLMInvoker::invoke_streaming(zintra_clients::anthropic::MessageStream& events,
                                                            OutputTransformerChain& streamer) const {
  using Item = zintra_clients::anthropic::MessageStream::Item;
  schema::LMOutput output;
  // One id per block, from its start to the next start; a delta before any start keeps "".
  std::string block_id;
  std::string block_type;
  output_transformer::ContentEventSlot<schema::ResponseEvent> text_events;
  output_transformer::ContentEventSlot<schema::ThinkingEvent> thinking_events;
  while (true) {
    // Items that a read has already brought are taken without a suspension.
    std::optional<Item> item = events.try_next_item();
    if (!item) {
      auto pending = events.next_item();
      item = co_await std::move(pending);
      if (!item) break;
    }
    streamer.mark_first_chunk();
    // Text and thinking deltas come as their text alone (the client layer's fast path); their
    // events are refilled and handed over without a coroutine where the chain allows.
    if (item->kind == Item::Kind::text_delta) {
      auto emission = streamer.emit_reused(text_events.next(block_id, item->text));
      if (emission) co_await std::move(*emission);
      continue;
    }
    if (item->kind == Item::Kind::thinking_delta) {
      auto emission = streamer.emit_reused(thinking_events.next(block_id, item->text));
      if (emission) co_await std::move(*emission);
      continue;
    }
    const Json& event = item->event;
    if (!event.is_object()) check_reply_shape(event, ant::Key::CONTENT);
    if (const Json& started = field(event, "message"); !started.is_null()) check_reply_shape(started, ant::Key::CONTENT);
    const std::string& type = text_of(field(event, ant::Key::TYPE));
    if (type == ant::OutputType::CONTENT_BLOCK_DELTA) {
      const Json& delta = field(event, "delta");
      const std::string& delta_type = text_of(field(delta, ant::Key::TYPE));
      if (delta_type == ant::OutputType::TEXT_DELTA) {
        auto emitting = emit(streamer, schema::ResponseEvent::content(block_id, text_of(field(delta, ant::Key::TEXT))));
        co_await std::move(emitting);
      } else if (delta_type == ant::OutputType::THINKING_DELTA) {
        auto emitting = emit(streamer, schema::ThinkingEvent::content(block_id, text_of(field(delta, ant::Key::THINKING))));
        co_await std::move(emitting);
      } else if (delta_type == ant::OutputType::INPUT_JSON_DELTA && block_type == ant::OutputType::SERVER_TOOL_USE) {
        // Only a server tool's input streams, inside its code block; a client tool call's
        // arguments have no block of their own and arrive whole as the call.
        auto emitting = emit(streamer, schema::CodeEvent::content(block_id, text_of(field(delta, "partial_json"))));
        co_await std::move(emitting);
      }
    } else if (type == ant::OutputType::CONTENT_BLOCK_START) {
      block_id = zintra_core::utils::uuid4();
      block_type = text_of(field(field(event, "content_block"), ant::Key::TYPE));
      if (block_type == ant::OutputType::TEXT) {
        auto emitting = emit(streamer, schema::ResponseEvent::start(block_id));
        co_await std::move(emitting);
      } else if (block_type == ant::OutputType::THINKING) {
        auto emitting = emit(streamer, schema::ThinkingEvent::start(block_id));
        co_await std::move(emitting);
      } else if (block_type == ant::OutputType::SERVER_TOOL_USE) {
        auto emitting = emit(streamer, schema::CodeEvent::start(block_id));
        co_await std::move(emitting);
      }
    } else if (type == ant::OutputType::CONTENT_BLOCK_STOP) {
      const Json& block = field(event, "content_block");
      auto text = process_text(block, output, &streamer, block_id);
      co_await std::move(text);
      process_tool_call(block, output);
      auto thinking = process_thinking(block, output, &streamer, block_id);
      co_await std::move(thinking);
      auto code = process_code_exec(block, output, &streamer, block_id);
      co_await std::move(code);
      process_code_exec_result(block, output);
      process_citations(block, output);
    } else if (type == ant::OutputType::MESSAGE_STOP) {
      process_analytics(field(event, "message"), output);
    }
  }
  postprocess_output(output);
  co_return output;
}

}  // namespace zintra_ridizirad::lm_invoker
