// The chat-completions invoker's replies: a completion or a chunk stream into an LMOutput, with
// the embedded-error check, usage and finish details, and the repair of tool-call arguments.
#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_scan.hpp"
#include "zintra_core/text/json_repair.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/reply_tool_call.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai_chat_completions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/utils/openai.hpp"
#include "../json_members.hpp"
#include "../reply_members.hpp"
#include "text_pieces.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
namespace cc = openai_chat_completions;
using zintra_core::Json;
using zintra_core::Task;
using observability::SpanAttribute;
using schema::StreamBufferType;

namespace {

// The member `key` of a mapping, or null when the value is no mapping or lacks it.
const Json* member(const Json& value, const char* key) { return detail::find_member(value, key); }

// The member as a non-empty text, else null.
const std::string* text_member(const Json& value, const char* key) {
  const Json* found = member(value, key);
  if (!found || !found->is_string() || found->get_ref<const std::string&>().empty()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// A reply (or chunk) that is not an object, or whose "choices" is not a list, raises the provider's
// invalid-response error: read on, it would be an empty success. Names the field, never the body.
void check_reply_shape(const Json& response) {
  auto invalid_response = [](std::string_view field, const char* expected, const Json& value) {
    return zintra_clients::provider::invalid_response(zintra_clients::openai::error_family(),
                                                      zintra_clients::provider::kOpenAIInvalidResponse, field, expected, value);
  };
  if (!response.is_object()) throw invalid_response("", "an object", response);
  auto it = response.find(cc::Key::CHOICES);
  if (it != response.end() && !it->is_null() && !it->is_array()) throw invalid_response(cc::Key::CHOICES, "a list", *it);
}

const Json& choices_of(const Json& response) {
  static const Json none = Json::array();
  const Json* choices = member(response, cc::Key::CHOICES);
  return choices && choices->is_array() ? *choices : none;
}

// A count as a provider reports it; absent, null or not a whole number: unset (counted as 0).
bool usage_invalid(const schema::LMOutput& output) {
  auto status = output.metadata.find(SpanAttribute::USAGE_STATUS);
  return status != output.metadata.end() && *status == cc::OutputType::INVALID;
}

std::optional<std::int64_t> count_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double number = value->get<double>();
    if (number == static_cast<double>(static_cast<std::int64_t>(number))) return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// The output tokens of a usage. Some servers (xAI's among them) count the reasoning apart from the
// completion, which is then the visible answer alone: their total is prompt + completion +
// reasoning. Read as the others' counts, the reasoning would exceed the output and the usage be
// refused; the total tells which way the server counted, so the output is completion + reasoning
// there. Any other set of counts is read as it stands (and refused where it does not add up).
std::optional<std::int64_t> output_tokens_of(std::optional<std::int64_t> prompt, std::optional<std::int64_t> completion,
                                             std::optional<std::int64_t> reasoning, std::optional<std::int64_t> total) {
  const std::int64_t p = prompt.value_or(0), c = completion.value_or(0), r = reasoning.value_or(0);
  if (!total || p < 0 || c < 0 || r <= 0) return completion;
  std::int64_t output = 0, sum = 0;
  if (__builtin_add_overflow(c, r, &output) || __builtin_add_overflow(p, output, &sum) || sum != *total)
    return completion;
  return output;
}

}  // namespace

// ---- Streamed text chunks ------------------------------------------------------------------------

std::optional<ChatTextChunk> scan_chat_text_chunk(std::string_view data) {
  using namespace std::literals;
  zintra_core::text::JsonScanner scan(data);
  ChatTextChunk chunk;
  // Each member once: json_loads would keep the last of repeated ones.
  auto once = [](unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  auto read_delta = [&] {
    unsigned seen = 0;
    return scan.object(
        [&](std::string_view key) {
          if (key == "content"sv)
            return once(seen, 1) && (scan.peek() == 'n' ? scan.null() : scan.string(&chunk.content));
          if (key == "role"sv) return once(seen, 2) && scan.string();
          if (key == "refusal"sv) return once(seen, 4) && scan.null();
          return false;
        },
        3);
  };
  auto read_choice = [&] {
    unsigned seen = 0;
    const bool read = scan.object(
        [&](std::string_view key) {
          if (key == "index"sv) return once(seen, 1) && scan.integer(chunk.index);
          if (key == "delta"sv) return once(seen, 2) && read_delta();
          if (key == "logprobs"sv) return once(seen, 4) && scan.null();
          if (key == "finish_reason"sv) return once(seen, 8) && scan.null();
          return false;
        },
        2);
    return read && (seen & 3) == 3;
  };
  unsigned seen = 0;
  const bool read = scan.object([&](std::string_view key) {
    if (key == "choices"sv) {
      int choices = 0;
      return once(seen, 1) && scan.array([&] { return ++choices == 1 && read_choice(); }, 1) && choices == 1;
    }
    if (key == "usage"sv) return once(seen, 2) && scan.null();
    // Members no hook reads (repeated or not, their values change nothing).
    for (std::string_view ignored : {"id"sv, "object"sv, "created"sv, "model"sv, "system_fingerprint"sv, "service_tier"sv})
      if (key == ignored) return scan.skip_value(1);
    return false;
  });
  if (!read || !(seen & 1) || !scan.at_end()) return std::nullopt;
  return chunk;
}

// ---- Standard output ----------------------------------------------------------------------------

schema::LMOutput OpenAIChatCompletionsLMInvoker::process_standard_output(const Json& response) const {
  check_reply_shape(response);
  raise_if_response_error(response);
  schema::LMOutput output;
  for (const Json& choice : choices_of(response)) {
    const Json* message = member(choice, cc::Key::MESSAGE);
    if (!message || !message->is_object()) continue;
    process_thinking(*message, output);
    process_text(*message, output);
    process_tool_call(*message, output);
  }
  process_citations(response, output);
  process_analytics(response, output);
  normalize_output_tool_calls(output);
  return output;
}

namespace {

using namespace std::string_view_literals;

// What read_plain_reply takes from a completion. Every reader answers false for a shape it leaves
// to the tree: a refusal, reasoning, tool calls, an error, is_byok, a repeated member, a count that
// is not an integer, text the scanner does not take on.
struct PlainCompletion {
  std::vector<std::string> texts;
  std::string finish_reason;  // the first choice's; "" when it has none
  std::string provider;
  bool usage = false;  // a usage object with members
  std::optional<std::int64_t> prompt, completion, cached, cache_write, reasoning, total;
};

class PlainCompletionReader {
 public:
  explicit PlainCompletionReader(std::string_view body) : scan_(body) {}

  bool read(PlainCompletion& out) {
    bool choices = false, usage = false, provider = false, error = false;
    return scan_.object([&](std::string_view key) {
      if (key == std::string_view(cc::Key::CHOICES))
        return detail::first_time(choices) && (scan_.null() || scan_.array([&] { return read_choice(out); }, 1));
      if (key == std::string_view(cc::Key::USAGE)) return detail::first_time(usage) && read_usage(out);
      if (key == std::string_view(cc::Key::PROVIDER)) return detail::first_time(provider) && text_or_null(out.provider);
      if (key == std::string_view(cc::Key::ERROR)) return detail::first_time(error) && scan_.null();
      return scan_.skip_value(1);
    }) && scan_.at_end();
  }

 private:

  bool text_or_null(std::string& out) { return scan_.null() || scan_.string(&out); }

  // {"message": null or a text message, "finish_reason": null or text}, other members dropped.
  bool read_choice(PlainCompletion& out) {
    bool message = false, finish = false;
    std::string reason;
    const bool read = scan_.object([&](std::string_view key) {
      if (key == std::string_view(cc::Key::MESSAGE)) return detail::first_time(message) && (scan_.null() || read_message(out.texts));
      if (key == std::string_view(cc::Key::FINISH_REASON)) return detail::first_time(finish) && text_or_null(reason);
      return scan_.skip_value(3);
    }, 2);
    if (!read) return false;
    if (first_choice_) out.finish_reason = std::move(reason);
    first_choice_ = false;
    return true;
  }

  // A message whose content is text or null; a refusal, reasoning and tool calls only empty.
  bool read_message(std::vector<std::string>& texts) {
    bool content = false, refusal = false, tool_calls = false, reasoning[REASONING_ATTRIBUTES.size()] = {};
    std::string text;
    const bool read = scan_.object([&](std::string_view key) {
      if (key == std::string_view(cc::Key::CONTENT)) return detail::first_time(content) && text_or_null(text);
      if (key == std::string_view(cc::Key::REFUSAL)) return detail::first_time(refusal) && empty_text_or_null();
      if (key == std::string_view(cc::Key::TOOL_CALLS))
        return detail::first_time(tool_calls) && (scan_.null() || (scan_.take('[') && scan_.take(']')));
      for (std::size_t i = 0; i < REASONING_ATTRIBUTES.size(); ++i)
        if (key == std::string_view(REASONING_ATTRIBUTES[i])) return detail::first_time(reasoning[i]) && empty_text_or_null();
      return scan_.skip_value(4);
    }, 3);
    if (!read) return false;
    if (!text.empty()) texts.push_back(std::move(text));
    return true;
  }

  bool empty_text_or_null() {
    if (scan_.null()) return true;
    std::string_view text;
    std::string buffer;
    return scan_.string(text, buffer) && text.empty();
  }

  // Null, or an object of integer (or null) counts without is_byok.
  bool read_usage(PlainCompletion& out) {
    if (scan_.null()) return true;
    bool prompt = false, completion = false, total = false, prompt_details = false, completion_details = false;
    return scan_.object([&](std::string_view key) {
      out.usage = true;
      if (key == std::string_view(cc::Key::PROMPT_TOKENS)) return detail::first_time(prompt) && count(out.prompt);
      if (key == std::string_view(cc::Key::COMPLETION_TOKENS)) return detail::first_time(completion) && count(out.completion);
      if (key == std::string_view(cc::Key::TOTAL_TOKENS)) return detail::first_time(total) && count(out.total);
      if (key == std::string_view(cc::Key::IS_BYOK)) return false;
      if (key == std::string_view(cc::Key::PROMPT_TOKENS_DETAILS)) {
        bool cached = false, cache_write = false;
        return detail::first_time(prompt_details) && (scan_.null() || scan_.object([&](std::string_view name) {
                 if (name == std::string_view(cc::Key::CACHED_TOKENS)) return detail::first_time(cached) && count(out.cached);
                 if (name == std::string_view(cc::Key::CACHE_WRITE_TOKENS)) return detail::first_time(cache_write) && count(out.cache_write);
                 return scan_.skip_value(3);
               }, 2));
      }
      if (key == std::string_view(cc::Key::COMPLETION_TOKENS_DETAILS)) {
        bool reasoning = false;
        return detail::first_time(completion_details) && (scan_.null() || scan_.object([&](std::string_view name) {
                 if (name == std::string_view(cc::Key::REASONING_TOKENS)) return detail::first_time(reasoning) && count(out.reasoning);
                 return scan_.skip_value(3);
               }, 2));
      }
      return scan_.skip_value(2);
    }, 1);
  }

  bool count(std::optional<std::int64_t>& out) { return detail::scan_count(scan_, out); }

  zintra_core::text::JsonScanner scan_;
  bool first_choice_ = true;
};

}  // namespace

std::optional<schema::LMOutput> OpenAIChatCompletionsLMInvoker::read_plain_reply(std::string_view body) const {
  if (response_schema()) return std::nullopt;
  PlainCompletion reply;
  const bool plain = zintra_clients::provider::guard_memory("reading a reply as JSON",
                                                            [&] { return PlainCompletionReader(body).read(reply); });
  if (!plain) return std::nullopt;
  schema::LMOutput output;
  for (auto& text : reply.texts) output.add_text(std::move(text));
  if (!reply.finish_reason.empty())
    output.finish_details = detail::json_object(cc::Key::FINISH_REASON, std::move(reply.finish_reason));
  if (!reply.provider.empty()) output.metadata[cc::Key::PROVIDER] = std::move(reply.provider);
  if (reply.usage)
    record_token_usage(output, [&] {
      const auto output_tokens = output_tokens_of(reply.prompt, reply.completion, reply.reasoning, reply.total);
      return schema::TokenUsage::from_token_details(reply.prompt, output_tokens, reply.cached, reply.cache_write,
                                                    reply.reasoning);
    });
  return output;
}

void OpenAIChatCompletionsLMInvoker::raise_if_response_error(const Json& response) const {
  const Json* error = member(response, cc::Key::ERROR);
  if (!error || !error->is_object() || error->empty()) return;
  std::optional<std::string> message;
  if (const Json* text = member(*error, cc::Key::MESSAGE); text && text->is_string()) message = text->get<std::string>();
  const Json* code_member = member(*error, cc::Key::CODE);
  Json code = code_member ? *code_member : Json(nullptr);
  Json body = *error;
  // A server may echo the request's key in its error: blanked before it reaches any text or span.
  const std::optional<std::string> key = client_settings().api_key
                                             ? std::optional<std::string>(client_settings().api_key->get_secret_value())
                                             : zintra_clients::provider::env("OPENAI_API_KEY");
  if (key) {
    if (message) zintra_core::text::blank_secret(*message, *key);
    zintra_core::text::blank_secret(code, *key);
    zintra_core::text::blank_secret(body, *key);
  }
  throw utils::build_openai_embedded_error(message, code, nullptr, body);
}

std::optional<std::string> OpenAIChatCompletionsLMInvoker::extract_thinking_content(const Json& delta) const {
  for (const char* name : REASONING_ATTRIBUTES)
    if (const std::string* text = text_member(delta, name)) return *text;
  return std::nullopt;
}

std::optional<std::string> OpenAIChatCompletionsLMInvoker::extract_message_thinking_content(const Json& message) const {
  for (const char* name : REASONING_ATTRIBUTES)
    if (const std::string* text = text_member(message, name)) return *text;
  return std::nullopt;
}

void OpenAIChatCompletionsLMInvoker::process_thinking(const Json& message, schema::LMOutput& output) const {
  if (!thinking().enabled) return;
  if (auto text = extract_message_thinking_content(message)) output.add_thinking(schema::Thinking{.thinking = std::move(*text)});
}

void OpenAIChatCompletionsLMInvoker::process_text(const Json& message, schema::LMOutput& output) const {
  // A refusal is the answer: the content is not read, and no structured output is made of it.
  if (const std::string* refusal = text_member(message, cc::Key::REFUSAL)) {
    output.add_text(*refusal);
    return;
  }
  const std::string* content = text_member(message, cc::Key::CONTENT);
  if (!content) return;
  if (response_schema()) {
    output.add_structured(std::vector<schema::StructuredOutput>{
        parse_structured_output(zintra_core::text::json_repair_loads(*content))});
  } else {
    output.add_text(*content);
  }
}

void OpenAIChatCompletionsLMInvoker::process_tool_call(const Json& message, schema::LMOutput& output) const {
  const Json* calls = member(message, cc::Key::TOOL_CALLS);
  if (!takes_tool_calls() || !calls || !calls->is_array() || calls->empty()) return;
  std::vector<schema::ToolCall> tool_calls;
  for (const Json& call : *calls) tool_calls.push_back(tool_call_from(call));
  output.add_tool_call(std::move(tool_calls));
}

std::optional<std::int64_t> OpenAIChatCompletionsLMInvoker::reply_count(const Json& reply, const char* key) {
  return count_of(member(reply, key));
}

schema::ToolCall OpenAIChatCompletionsLMInvoker::tool_call_from(const Json& call) const {
  const Json* function = member(call, cc::Key::FUNCTION);
  const Json* id = member(call, cc::Key::ID);
  const Json* name = function ? member(*function, cc::Key::NAME) : nullptr;
  const Json* arguments = function ? member(*function, cc::Key::ARGUMENTS) : nullptr;
  // The text is read strictly; an empty one, which providers send for a function without
  // parameters, is {} (as in a stream).
  Json args = Json::object();
  if (arguments && arguments->is_string() && !arguments->get_ref<const std::string&>().empty())
    args = zintra_core::text::json_loads(arguments->get_ref<const std::string&>());
  else if (arguments && !arguments->is_string() && !arguments->is_null())
    args = *arguments;
  const std::optional<std::string> key = client_settings().api_key
                                             ? std::optional<std::string>(client_settings().api_key->get_secret_value())
                                             : zintra_clients::provider::env("OPENAI_API_KEY");
  return read_reply_tool_call(Json{{"id", id ? *id : Json(nullptr)}, {"name", name ? *name : Json(nullptr)}, {"args", std::move(args)}},
                              key ? std::optional<std::string_view>(*key) : std::nullopt);
}

void OpenAIChatCompletionsLMInvoker::process_citations(const Json&, schema::LMOutput&) const {}

// ---- Usage and finish details -------------------------------------------------------------------

void OpenAIChatCompletionsLMInvoker::process_analytics(const Json& response, schema::LMOutput& output) const {
  const Json& choices = choices_of(response);
  if (!choices.empty())
    if (const Json* reason = member(choices[0], cc::Key::FINISH_REASON); reason && pyfmt::truthy(*reason))
      output.finish_details = detail::json_object(cc::Key::FINISH_REASON, *reason);
  if (const Json* provider = member(response, cc::Key::PROVIDER); provider && pyfmt::truthy(*provider))
    output.metadata[cc::Key::PROVIDER] = provider->is_string() ? *provider : Json(pyfmt::str(*provider));

  const Json* usage = member(response, cc::Key::USAGE);
  if (!usage || !pyfmt::truthy(*usage)) return;
  if (const Json* byok = member(*usage, cc::Key::IS_BYOK); byok && byok->is_boolean() && !usage_invalid(output))
    output.metadata[cc::Key::IS_BYOK] = *byok;
  static const Json empty = Json::object();
  const Json* prompt_details = member(*usage, cc::Key::PROMPT_TOKENS_DETAILS);
  const Json& prompt = prompt_details && prompt_details->is_object() ? *prompt_details : empty;
  const Json* completion_details = member(*usage, cc::Key::COMPLETION_TOKENS_DETAILS);
  const Json& completion =
      completion_details && completion_details->is_object() && !completion_details->empty() ? *completion_details : empty;
  record_token_usage(output, [&] {
    const auto prompt_tokens = count_of(member(*usage, cc::Key::PROMPT_TOKENS));
    const auto reasoning_tokens = count_of(member(completion, cc::Key::REASONING_TOKENS));
    return schema::TokenUsage::from_token_details(
        prompt_tokens,
        output_tokens_of(prompt_tokens, count_of(member(*usage, cc::Key::COMPLETION_TOKENS)), reasoning_tokens,
                         count_of(member(*usage, cc::Key::TOTAL_TOKENS))),
        count_of(member(prompt, cc::Key::CACHED_TOKENS)), count_of(member(prompt, cc::Key::CACHE_WRITE_TOKENS)),
        reasoning_tokens);
  });
}

// ---- Tool-call repair ---------------------------------------------------------------------------

void OpenAIChatCompletionsLMInvoker::normalize_output_tool_calls(schema::LMOutput& output) const {
  const std::string_view tool_call_type = zintra_core::enums::value(schema::LMOutputType::TOOL_CALL);
  for (auto& item : output.outputs) {
    if (item.type != tool_call_type) continue;
    if (auto* call = std::get_if<schema::ToolCall>(&item.output)) normalize_tool_call(*call);
  }
}

schema::ToolCall& OpenAIChatCompletionsLMInvoker::normalize_tool_call(schema::ToolCall& tool_call) const {
  auto tool = tool_dict().find(tool_call.name);
  if (tool == tool_dict().end() || !tool_call.args.is_object()) return tool_call;
  static const Json empty = Json::object();
  const Json* properties = member(tool->second.input_schema(), cc::Key::PROPERTIES);
  const Json& table = properties && properties->is_object() ? *properties : empty;
  for (auto it = tool_call.args.begin(); it != tool_call.args.end(); ++it) {
    if (!it.value().is_string()) continue;
    const Json* prop = member(table, it.key().c_str());
    if (is_string_typed(prop ? *prop : empty)) continue;
    try {
      it.value() = zintra_core::text::json_loads(it.value().get_ref<const std::string&>());
    } catch (const zintra_core::text::JSONDecodeError&) {
      // Not JSON text: the string stays as the model sent it.
    }
  }
  return tool_call;
}

bool OpenAIChatCompletionsLMInvoker::is_string_typed(const Json& prop) const {
  auto is_string = [](const Json& schema) {
    const Json* type = member(schema, cc::Key::TYPE);
    return type && type->is_string() && type->get_ref<const std::string&>() == cc::InputType::STRING;
  };
  if (is_string(prop)) return true;
  for (const char* combinator : {cc::Key::ANY_OF, cc::Key::ONE_OF}) {
    const Json* members = member(prop, combinator);
    if (!members || !members->is_array()) continue;
    for (const Json& option : *members)
      if (is_string(option)) return true;
  }
  return false;
}

// ---- Streaming output ---------------------------------------------------------------------------

Task<schema::LMOutput> OpenAIChatCompletionsLMInvoker::process_streaming_output(
    zintra_clients::transport::AsyncStream<Json>& chunks, output_transformer::OutputTransformerChain& streamer,
    Json* raw_chunks) {
  schema::StreamBuffer buffer;
  schema::LMOutput output;
  schema::LMOutput citation_output;
  std::optional<std::int64_t> current_choice;
  output_transformer::ContentEventSlot<schema::ResponseEvent> text_events;
  // The client's event stream hands over each chunk's text, so that plain text chunks need no tree.
  auto* events = dynamic_cast<zintra_clients::openai::ResponseEventStream*>(&chunks);
  if (raw_chunks || !scans_text_chunks()) events = nullptr;
  while (true) {
    std::optional<Json> chunk;
    if (events) {
      // Chunks that a read has already brought are taken without a suspension; a view of the
      // data lasts until the next read from the stream.
      std::optional<std::string_view> data = events->try_next_data_view();
      if (!data) {
        auto reading = events->next_data_view();
        data = co_await std::move(reading);
        if (!data) break;
      }
      if (auto text = scan_chat_text_chunk(*data)) {
        // A choice is set only once a chunk has been marked as come: the closing cannot come
        // before the first chunk is marked.
        if (current_choice && *current_choice != text->index) {
          auto closing = switch_buffer("", buffer, output, streamer);
          co_await std::move(closing);
        }
        current_choice = text->index;
        // Most of a stream: a piece of the open text block, its event refilled and handed over
        // without a coroutine where the chain allows.
        auto adding = detail::add_text_piece(text->content, buffer, streamer, text_events, [&] {
          return switch_buffer(StreamBufferType::TEXT, buffer, output, streamer);
        });
        if (adding) co_await std::move(*adding);
        continue;
      }
      chunk = events->parse_data(*data);
    } else {
      auto reading = chunks.next();
      chunk = co_await std::move(reading);
      if (!chunk) break;
    }
    check_reply_shape(*chunk);
    if (raw_chunks) raw_chunks->push_back(*chunk);
    raise_if_response_error(*chunk);
    streamer.mark_first_chunk();
    for (const Json& choice : choices_of(*chunk)) {
      const Json* delta = member(choice, cc::Key::DELTA);
      if (!delta || !delta->is_object()) continue;
      // The blocks of one choice end before the next choice's begin, as the choices of a
      // completion follow one another.
      std::int64_t index = count_of(member(choice, cc::Key::INDEX)).value_or(0);
      if (current_choice && *current_choice != index) {
        auto closing = switch_buffer("", buffer, output, streamer);
        co_await std::move(closing);
      }
      current_choice = index;
      auto thinking_delta = process_thinking_delta(*delta, buffer, output, streamer);
      co_await std::move(thinking_delta);
      auto text_delta = process_text_delta(*delta, buffer, output, streamer);
      co_await std::move(text_delta);
      auto tool_call_delta = process_tool_call_delta(*delta, buffer, output, streamer);
      co_await std::move(tool_call_delta);
    }
    process_citations(*chunk, citation_output);
    process_analytics(*chunk, output);
  }
  auto closing = switch_buffer("", buffer, output, streamer);
  co_await std::move(closing);
  normalize_output_tool_calls(output);
  auto citations = citation_output.citations();
  if (!citations.empty()) output.add_citation(std::move(citations));
  co_return output;
}

Task<void> OpenAIChatCompletionsLMInvoker::process_thinking_delta(const Json& delta, schema::StreamBuffer& buffer,
                                                                  schema::LMOutput& output,
                                                                  output_transformer::OutputTransformerChain& streamer) {
  if (!thinking().enabled) co_return;
  auto text = extract_thinking_content(delta);
  if (!text) co_return;
  auto switching = switch_buffer(StreamBufferType::THINKING, buffer, output, streamer);
  co_await std::move(switching);
  buffer.thinking += *text;
  auto emitting = streamer.emit(schema::ThinkingEvent::content(buffer.id, std::move(*text)));
  co_await std::move(emitting);
}

Task<void> OpenAIChatCompletionsLMInvoker::process_text_delta(const Json& delta, schema::StreamBuffer& buffer,
                                                              schema::LMOutput& output,
                                                              output_transformer::OutputTransformerChain& streamer) {
  // A refusal streams like text: it is the answer (the standard path keeps it the same way).
  for (const char* key : {cc::Key::CONTENT, cc::Key::REFUSAL}) {
    const std::string* text = text_member(delta, key);
    if (!text) continue;
    auto streaming = stream_text(*text, buffer, output, streamer);
    co_await std::move(streaming);
  }
}

Task<void> OpenAIChatCompletionsLMInvoker::stream_text(const std::string& text, schema::StreamBuffer& buffer,
                                                       schema::LMOutput& output,
                                                       output_transformer::OutputTransformerChain& streamer) {
  auto switching = switch_buffer(StreamBufferType::TEXT, buffer, output, streamer);
  co_await std::move(switching);
  buffer.text += text;
  auto emitting = streamer.emit(schema::ResponseEvent::content(buffer.id, text));
  co_await std::move(emitting);
}

Task<void> OpenAIChatCompletionsLMInvoker::process_tool_call_delta(const Json& delta, schema::StreamBuffer& buffer,
                                                                   schema::LMOutput& output,
                                                                   output_transformer::OutputTransformerChain& streamer) {
  // Calls the standard path would not take are not gathered either: their fragments open no block,
  // so text around them stays one block, as it is one text in the standard reply.
  const Json* fragments = member(delta, cc::Key::TOOL_CALLS);
  if (!takes_tool_calls() || !fragments || !fragments->is_array() || fragments->empty()) co_return;
  auto switching = switch_buffer(StreamBufferType::TOOL_CALL, buffer, output, streamer);
  co_await std::move(switching);
  for (const Json& fragment : *fragments) {
    // Parallel calls interleave their fragments (0, 1, 0, 1): each is gathered under its index,
    // its id and name taken from its first fragment.
    const std::string key = std::to_string(count_of(member(fragment, cc::Key::INDEX)).value_or(0));
    const Json* function = member(fragment, cc::Key::FUNCTION);
    const Json* arguments = function ? member(*function, cc::Key::ARGUMENTS) : nullptr;
    const std::string piece = arguments && arguments->is_string() ? arguments->get<std::string>() : std::string();
    auto open = buffer.tool_call.find(key);
    if (open == buffer.tool_call.end()) {
      Json call = fragment.is_object() ? fragment : Json::object();
      if (!call.contains(cc::Key::ID) || call[cc::Key::ID].is_null()) call[cc::Key::ID] = "";
      Json& fn = call[cc::Key::FUNCTION];
      if (!fn.is_object()) fn = Json::object();
      if (!fn.contains(cc::Key::NAME) || fn[cc::Key::NAME].is_null()) fn[cc::Key::NAME] = "";
      fn[cc::Key::ARGUMENTS] = piece;
      buffer.tool_call[key] = std::move(call);
    } else {
      (*open)[cc::Key::FUNCTION][cc::Key::ARGUMENTS].get_ref<std::string&>() += piece;
    }
    buffer.id = key;
  }
}

void OpenAIChatCompletionsLMInvoker::flush_tool_call_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output) {
  if (buffer.type != StreamBufferType::TOOL_CALL || buffer.tool_call.empty()) return;
  // All calls are read before any reaches the output, so a bad one leaves both as they were.
  schema::LMOutput calls;
  for (const auto& [key, call] : buffer.tool_call.items()) {
    schema::StreamBuffer one;
    one.type = StreamBufferType::TOOL_CALL;
    one.tool_call = call;
    try {
      StreamingBufferMixin::flush_tool_call_buffer(one, calls);
    } catch (const zintra_core::types::ValidationError& e) {
      // Arguments that are not an object: refused as in a standard reply, the key blanked.
      if (const std::optional<std::string> api_key = client_settings().api_key
                                                         ? std::optional<std::string>(client_settings().api_key->get_secret_value())
                                                         : zintra_clients::provider::env("OPENAI_API_KEY"))
        throw without_key(e, *api_key);
      throw;
    }
  }
  output.add_tool_call(calls.tool_calls());
  buffer.tool_call = Json::object();
}

}  // namespace zintra_ridizirad::lm_invoker
