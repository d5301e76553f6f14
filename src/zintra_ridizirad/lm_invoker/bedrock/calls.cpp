// BedrockLMInvoker: the Converse and ConverseStream calls, a reply to LMOutput, stream events to
// block events.
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "../reply_members.hpp"
#include "zintra_clients/aws/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_scan.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/utf8_valid.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/bedrock.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"

namespace zintra_ridizirad::lm_invoker {

using output_transformer::OutputTransformerChain;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace br = bedrock_schema;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// A member of a mapping; nullptr when absent or when `mapping` is not one (Python's .get()).
const Json* member(const Json& mapping, const char* key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

// A member the reply must carry: Python's KeyError otherwise.
const Json& required(const Json& mapping, const char* key) {
  if (const Json* value = member(mapping, key)) return *value;
  throw zintra_core::KeyError(pyfmt::repr(key));
}

std::string required_text(const Json& mapping, const char* key) {
  const Json& value = required(mapping, key);
  if (!value.is_string())
    throw zintra_core::TypeError(pyfmt::repr(key) + " must be a string, got " + zintra_core::text::quoted_outside_repr(value));
  return value.get<std::string>();
}

// A token count for the usage record; anything but a whole number is a count it refuses.
std::int64_t token_count(const Json& value, const char* key) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw zintra_core::ValueError(std::string(key) + " is not a whole number: " + zintra_core::text::quoted_outside_repr(value));
}

// What invoke_standard reads of a reply when it is not of the plain shape.
constexpr std::array<std::string_view, 3> REPLY_MEMBERS{br::Key::OUTPUT, br::Key::USAGE, br::Key::STOP_REASON};

// What read_plain_reply takes from a reply: the texts of its content blocks, its counts and its
// stop reason. Every reader answers false for a shape it leaves to the tree of the reply's members
// (whose reading gives the errors and values of the full one): a block with a tool use, a text or
// stop reason that is not a string, a count that is not an integer, a member missing or repeated,
// text the scanner does not take on.
struct PlainReply {
  // The texts go straight into the output, which is made afresh when the reply is not plain after
  // all.
  schema::LMOutput& answer;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::string stop_reason;
};

class PlainReplyReader {
 public:
  explicit PlainReplyReader(std::string_view body) : scan_(body) {}

  bool read(PlainReply& out) {
    bool output = false, usage = false, stop_reason = false;
    return scan_.object([&](std::string_view key) {
      if (key == std::string_view(br::Key::OUTPUT)) return detail::first_time(output) && read_output(out.answer);
      if (key == std::string_view(br::Key::USAGE)) return detail::first_time(usage) && read_usage(out);
      if (key == std::string_view(br::Key::STOP_REASON))
        return detail::first_time(stop_reason) && scan_.string(&out.stop_reason);
      return scan_.skip_value(1);
    }) && output && usage && stop_reason && scan_.at_end();
  }

 private:
  // {"message": {"content": [blocks], ...}, ...}
  bool read_output(schema::LMOutput& answer) {
    bool message = false;
    return scan_.object([&](std::string_view key) {
      if (key == std::string_view(br::Key::MESSAGE)) return detail::first_time(message) && read_message(answer);
      return scan_.skip_value(2);
    }, 1) && message;
  }

  bool read_message(schema::LMOutput& answer) {
    bool content = false;
    return scan_.object([&](std::string_view key) {
      if (key == std::string_view(br::Key::CONTENT))
        return detail::first_time(content) && scan_.array([&] { return read_block(answer); }, 3);
      return scan_.skip_value(3);
    }, 2) && content;
  }

  // A block without a tool use; its text kept when it is not empty, as process_text keeps it.
  bool read_block(schema::LMOutput& answer) {
    bool text = false;
    std::string block_text;
    const bool read = scan_.object([&](std::string_view key) {
      if (key == std::string_view(br::OutputType::TEXT)) return detail::first_time(text) && scan_.string(&block_text);
      if (key == std::string_view(br::OutputType::TOOL_USE)) return false;
      return scan_.skip_value(5);
    }, 4);
    if (!read) return false;
    if (!block_text.empty()) answer.add_text(std::move(block_text));
    return true;
  }

  bool read_usage(PlainReply& out) {
    bool input = false, output = false, cache_read = false, cache_write = false;
    return scan_.object([&](std::string_view key) {
      if (key == std::string_view(br::Key::INPUT_TOKENS)) return detail::first_time(input) && scan_.integer(out.input);
      if (key == std::string_view(br::Key::OUTPUT_TOKENS)) return detail::first_time(output) && scan_.integer(out.output);
      if (key == std::string_view(br::Key::CACHE_READ_INPUT_TOKENS))
        return detail::first_time(cache_read) && scan_.integer(out.cache_read);
      if (key == std::string_view(br::Key::CACHE_WRITE_INPUT_TOKENS))
        return detail::first_time(cache_write) && scan_.integer(out.cache_write);
      return scan_.skip_value(2);
    }, 1) && input && output;
  }

  zintra_core::text::JsonScanner scan_;
};

Task<void> emit(OutputTransformerChain& streamer, schema::ResponseEvent event) {
  // Handed over in place where nothing can keep it (no transformer, synchronous handlers): one
  // allocation and one coroutine fewer per text delta.
  if (auto emission = streamer.emit_reused(event)) co_await std::move(*emission);
}

// A schema counts only when truthy: an empty mapping is no schema.
bool schema_set(const std::optional<schema::ResponseSchema>& response_schema) {
  if (!response_schema) return false;
  if (const auto* json = std::get_if<Json>(&*response_schema)) return pyfmt::truthy(*json);
  return true;
}

// The stream stays readable only while its client is open: closed when the call leaves, on
// success and on failure alike.
struct StreamCloser {
  std::shared_ptr<zintra_clients::aws::bedrock_runtime::ConverseStream> stream;
  ~StreamCloser() {
    try {
      stream->close();
    } catch (...) {
      // Closing a connection never adds a failure of its own.
    }
  }
};

// A JSON string of valid UTF-8 appended as the JSON writer writes it: the quote, the backslash and
// the control characters escaped (the five short forms, any other as \u00xx), every other byte
// as it is. Runs of bytes that need no escape go in whole.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// The Converse body of a call whose every content is a text, up to its messages and with them, as
// the dump of format_messages' tree reads ([{"role":...,"content":[{"text":...},...]},...]): the
// messages written where the body goes, with room for the rest. Nullopt for any other call (an
// attachment, a tool call or result, thinking, a text the writer would refuse).
std::optional<std::string> text_messages_body(const std::vector<schema::Message>& messages) {
  std::size_t room = 2;
  for (const auto& message : messages) {
    room += 32;
    for (const auto& content : message.contents) {
      const auto* text = std::get_if<std::string>(&content);
      // Only text the JSON writer takes without refusing it is written straight.
      if (!text || !zintra_core::text::is_valid_utf8(*text)) return std::nullopt;
      room += text->size() + 12;
    }
  }
  std::optional<std::string> body(zintra_clients::aws::BedrockRuntimeClient::converse_text_opening(room));
  std::string& out = *body;
  out += '[';
  for (std::size_t m = 0; m < messages.size(); ++m) {
    if (m) out += ',';
    out.append("{\"").append(br::Key::ROLE).append("\":");
    append_json_string(out, zintra_core::enums::value(messages[m].role));
    out.append(",\"").append(br::Key::CONTENT).append("\":[");
    const auto& contents = messages[m].contents;
    for (std::size_t c = 0; c < contents.size(); ++c) {
      if (c) out += ',';
      out.append("{\"").append(br::InputType::TEXT).append("\":");
      append_json_string(out, std::get<std::string>(contents[c]));
      out += '}';
    }
    out.append("]}");
  }
  out += ']';
  return body;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The calls

Task<schema::LMOutput> BedrockLMInvoker::do_invoke(Json messages, const Kwargs& config, OutputTransformerChain* streamer,
                                                   bool stream) {
  // Hands over the call it chose rather than awaiting it in a frame of its own.
  if (!stream) return invoke_standard(std::move(messages), config);
  if (!streamer) throw std::logic_error("a streamed call needs its streamer");
  return invoke_streaming(std::move(messages), config, *streamer);
}

bool BedrockLMInvoker::read_plain_reply(std::string_view body, schema::LMOutput& output) const {
  PlainReply reply{.answer = output};
  if (!PlainReplyReader(body).read(reply)) return false;
  // As process_token_usage counts them: the cached and written tokens are part of the input.
  record_token_usage(output, [&] {
    return schema::TokenUsage::from_token_details(reply.input + reply.cache_read + reply.cache_write, reply.output,
                                                  reply.cache_read, reply.cache_write);
  });
  output.finish_details[br::Key::STOP_REASON] = std::move(reply.stop_reason);
  return true;
}

Task<schema::LMOutput> BedrockLMInvoker::invoke_standard(Json messages, const Kwargs& config) {
  std::string body;
  {
    // The call awaited here, in this frame: no frame of the layer's own between (`converse_body`
    // would add one, and a move of the body through it).
    const auto client = client_->get();
    auto calling = client->send(
        zintra_clients::aws::BedrockRuntimeClient::converse_request(model_id_text(), std::move(messages), config));
    zintra_clients::transport::Response response = co_await std::move(calling);
    body = std::move(response.body);
  }
  co_return read_reply(body);
}

std::string_view BedrockLMInvoker::model_id_text() const noexcept {
  // The model name where the invoker keeps it: `model_name()` copies it.
  const auto& name = parsed_model_id().name;
  return name ? std::string_view(*name) : std::string_view();
}

Task<schema::LMOutput> BedrockLMInvoker::invoke_prepared(const std::vector<schema::Message>& messages,
                                                        const Kwargs& config,
                                                        output_transformer::OutputTransformerChain* streamer,
                                                        bool stream) {
  // A subclass may format its messages (or their texts) its own way: it keeps the tree.
  if (!stream && typeid(*this) == typeid(BedrockLMInvoker)) {
    if (std::optional<std::string> body = text_messages_body(messages)) return invoke_text(std::move(*body), config);
  }
  return BaseLMInvoker::invoke_prepared(messages, config, streamer, stream);
}

bool BedrockLMInvoker::prepares_messages() const noexcept { return typeid(*this) != typeid(BedrockLMInvoker); }

Task<schema::LMOutput> BedrockLMInvoker::invoke_text(std::string body_text, const Kwargs& config) {
  std::string body;
  {
    // The layer's call awaited in this frame, its failures renamed here as `send` renames them:
    // no frame of the layer's own between.
    const auto client = client_->get();
    auto call =
        zintra_clients::aws::BedrockRuntimeClient::converse_opened_request(model_id_text(), std::move(body_text), config);
    std::exception_ptr failure;
    try {
      auto calling = client->start(call);
      zintra_clients::transport::Response response = co_await std::move(calling);
      body = std::move(response.body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) client->rethrow_failure(failure, call);
  }
  co_return read_reply(body);
}

schema::LMOutput BedrockLMInvoker::read_reply(const std::string& body) const {
  // The common shape straight from the text; any other reply as a tree of its members (an empty
  // body is the empty reply, as the layer's converse reads it). One output, returned in place on
  // every road: no move of it out of an optional and out again.
  schema::LMOutput output;
  if (read_plain_reply(body, output)) return output;
  // The plain reading may have added texts before it gave up: the tree's reading starts afresh.
  output = schema::LMOutput();
  const Json reply = body.empty() ? Json::object() : detail::read_reply_members(body, REPLY_MEMBERS);
  const Json& content = required(required(required(reply, br::Key::OUTPUT), br::Key::MESSAGE), br::Key::CONTENT);
  if (!content.is_array()) throw zintra_core::TypeError("the reply's content is not a list: " + pyfmt::repr(content));
  for (const Json& block : content) {
    process_text(block, output);
    process_tool_call(block, output);
  }
  process_token_usage(reply, output);
  process_finish_details(reply, output);
  return output;
}

Task<schema::LMOutput> BedrockLMInvoker::invoke_streaming(Json messages, const Kwargs& config,
                                                          OutputTransformerChain& streamer) {
  const auto client = client_->get();
  auto opening = client->converse_stream(model_name(), std::move(messages), config);
  zintra_clients::aws::ConverseStreamResponse reply = co_await std::move(opening);
  if (!reply.stream)
    throw zintra_core::TypeError("'async for' requires an object with __aiter__ method, got NoneType");
  StreamCloser closer{reply.stream};
  auto processing = process_stream(*reply.stream, streamer);
  co_return co_await std::move(processing);
}

Task<schema::LMOutput> BedrockLMInvoker::process_stream(zintra_clients::transport::AsyncStream<Json>& events,
                                                        OutputTransformerChain& streamer) const {
  schema::LMOutput output;
  schema::StreamBuffer buffer;
  bool message_stopped = false;
  std::exception_ptr failure;
  while (true) {
    std::optional<Json> event;
    try {
      auto reading = events.next();
      event = co_await std::move(reading);
    } catch (const zintra_core::exceptions::ExternalError&) {
      // The layer's stream errors (an exception frame, a broken body): the open block still gets
      // its end event below before the error goes on unchanged.
      failure = std::current_exception();
    }
    if (failure || !event) break;
    streamer.mark_first_chunk();
    if (member(*event, br::OutputType::CONTENT_BLOCK_START)) process_content_block_start(*event, buffer);
    if (member(*event, br::OutputType::CONTENT_BLOCK_DELTA)) {
      auto delta = process_content_block_delta(*event, buffer, streamer);
      co_await std::move(delta);
    }
    if (member(*event, br::OutputType::CONTENT_BLOCK_STOP)) {
      auto stop = process_content_block_stop(buffer, output, streamer);
      co_await std::move(stop);
    }
    if (const Json* stop = member(*event, br::OutputType::MESSAGE_STOP)) {
      process_finish_details(*stop, output);
      message_stopped = true;
    }
    if (const Json* metadata = member(*event, br::OutputType::METADATA)) process_token_usage(*metadata, output);
  }
  if (message_stopped && !failure) {
    // A block the service left open still becomes its item.
    auto stop = process_content_block_stop(buffer, output, streamer);
    co_await std::move(stop);
    co_return output;
  }
  // An incomplete stream is a failure, never a partial success; a text block it cut still ends.
  if (!buffer.text.empty()) {
    auto ending = emit(streamer, schema::ResponseEvent::end(buffer.id));
    co_await std::move(ending);
  }
  if (failure) std::rethrow_exception(failure);
  // The layer's stream raises for a body that ends before messageStop, naming its events and
  // request; a stream of another kind (a test's, a benchmark's) may just end.
  zintra_clients::aws::bedrock_runtime::raise_streaming_error("the stream ended before messageStop.");
}

// ---------------------------------------------------------------------------------------------
// A Converse reply

void BedrockLMInvoker::process_text(const Json& content, schema::LMOutput& output) const {
  const Json* text = member(content, br::OutputType::TEXT);
  if (text && text->is_string() && !text->get_ref<const std::string&>().empty()) output.add_text(text->get<std::string>());
}

void BedrockLMInvoker::process_tool_call(const Json& content, schema::LMOutput& output) const {
  const Json* tool_use = member(content, br::OutputType::TOOL_USE);
  if (!tool_use || !pyfmt::truthy(*tool_use)) return;
  if (schema_set(response_schema())) {
    // The request forced the one schema tool, so every tool use is the schema's answer.
    std::visit([&](auto&& structured) { output.add_structured(std::move(structured)); },
               parse_structured_output(required(*tool_use, br::Key::INPUT)));
    return;
  }
  output.add_tool_call(schema::ToolCall{.id = required_text(*tool_use, br::Key::TOOL_USE_ID),
                                        .name = required_text(*tool_use, br::Key::NAME),
                                        .args = required(*tool_use, br::Key::INPUT)});
}

void BedrockLMInvoker::process_token_usage(const Json& result, schema::LMOutput& output) const {
  const Json& usage = required(result, br::Key::USAGE);
  const Json& input = required(usage, br::Key::INPUT_TOKENS);
  const Json& output_tokens = required(usage, br::Key::OUTPUT_TOKENS);
  const Json* cached = member(usage, br::Key::CACHE_READ_INPUT_TOKENS);
  const Json* cache_write = member(usage, br::Key::CACHE_WRITE_INPUT_TOKENS);
  // Counts the usage record refuses leave the answer whole, its usage marked invalid.
  record_token_usage(output, [&] {
    const std::int64_t read = cached ? token_count(*cached, br::Key::CACHE_READ_INPUT_TOKENS) : 0;
    const std::int64_t write = cache_write ? token_count(*cache_write, br::Key::CACHE_WRITE_INPUT_TOKENS) : 0;
    return schema::TokenUsage::from_token_details(token_count(input, br::Key::INPUT_TOKENS) + read + write,
                                                  token_count(output_tokens, br::Key::OUTPUT_TOKENS), read, write);
  });
}

void BedrockLMInvoker::process_finish_details(const Json& result, schema::LMOutput& output) {
  output.finish_details[br::Key::STOP_REASON] = required(result, br::Key::STOP_REASON);
}

// ---------------------------------------------------------------------------------------------
// Stream events

void BedrockLMInvoker::process_content_block_start(const Json& event, schema::StreamBuffer& buffer) {
  const Json& start = required(required(event, br::OutputType::CONTENT_BLOCK_START), br::Key::START);
  // ContentBlockStart is a union: a tool result or an image block starts without "toolUse" and
  // opens no tool block.
  const Json* tool_use = member(start, br::OutputType::TOOL_USE);
  if (!tool_use) return;
  if (!tool_use->is_object())
    throw zintra_core::TypeError("a block start's toolUse is not a mapping: " + pyfmt::repr(*tool_use));
  buffer.tool_call[br::Key::INPUT] = "";
  for (auto it = tool_use->begin(); it != tool_use->end(); ++it) buffer.tool_call[it.key()] = it.value();
}

Task<void> BedrockLMInvoker::process_content_block_delta(const Json& event, schema::StreamBuffer& buffer,
                                                         OutputTransformerChain& streamer) const {
  const Json& delta = required(required(event, br::OutputType::CONTENT_BLOCK_DELTA), br::Key::DELTA);
  auto text = process_text_delta(delta, buffer, streamer);
  co_await std::move(text);
  process_tool_call_delta(delta, buffer);
}

Task<void> BedrockLMInvoker::process_text_delta(const Json& delta, schema::StreamBuffer& buffer,
                                                OutputTransformerChain& streamer) const {
  const Json* text = member(delta, br::OutputType::TEXT);
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) co_return;
  const std::string& fragment = text->get_ref<const std::string&>();
  if (buffer.text.empty()) {
    buffer.id = zintra_core::utils::uuid4();
    auto starting = emit(streamer, schema::ResponseEvent::start(buffer.id));
    co_await std::move(starting);
  }
  buffer.text += fragment;
  auto emitting = emit(streamer, schema::ResponseEvent::content(buffer.id, fragment));
  co_await std::move(emitting);
}

void BedrockLMInvoker::process_tool_call_delta(const Json& delta, schema::StreamBuffer& buffer) {
  const Json* tool_use = member(delta, br::OutputType::TOOL_USE);
  if (!tool_use) return;
  const Json& fragment = required(*tool_use, br::Key::INPUT);
  // A fragment while no tool block is open has no input text to extend.
  Json* input = buffer.tool_call.is_object() && buffer.tool_call.contains(br::Key::INPUT)
                    ? &buffer.tool_call[br::Key::INPUT]
                    : nullptr;
  if (!input) throw zintra_core::KeyError(pyfmt::repr(br::Key::INPUT));
  if (!input->is_string() || !fragment.is_string())
    throw zintra_core::TypeError("a tool input fragment is not text: " + pyfmt::repr(fragment));
  input->get_ref<std::string&>() += fragment.get_ref<const std::string&>();
}

Task<void> BedrockLMInvoker::process_content_block_stop(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                        OutputTransformerChain& streamer) const {
  if (!buffer.text.empty()) {
    auto ending = emit(streamer, schema::ResponseEvent::end(buffer.id));
    co_await std::move(ending);
    output.add_text(std::move(buffer.text));
    buffer.text.clear();
    buffer.id.clear();
  }
  if (!buffer.tool_call.is_object() || buffer.tool_call.empty()) co_return;
  const Json& input = required(buffer.tool_call, br::Key::INPUT);
  if (!input.is_string()) throw zintra_core::TypeError("a tool input is not text: " + pyfmt::repr(input));
  const std::string& text = input.get_ref<const std::string&>();
  Json args = zintra_core::text::json_loads(text.empty() ? std::string_view("{}") : std::string_view(text));
  // A call with a response schema never streams, so a streamed tool use is always a tool call.
  output.add_tool_call(schema::ToolCall{.id = required_text(buffer.tool_call, br::Key::TOOL_USE_ID),
                                        .name = required_text(buffer.tool_call, br::Key::NAME),
                                        .args = std::move(args)});
  buffer.tool_call = Json::object();
}

}  // namespace zintra_ridizirad::lm_invoker
