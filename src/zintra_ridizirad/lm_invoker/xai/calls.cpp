// XAILMInvoker: the chat and image-generation calls, a reply to LMOutput, a chat stream to block
// events.
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/xai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/schema/chunk.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_repair.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/schema/xai.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"

#include "../invoker_checks.hpp"

namespace zintra_ridizirad::lm_invoker {

using output_transformer::OutputTransformerChain;
using schema::StreamBufferType;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace xs = xai_schema;
namespace xc = zintra_clients::xai;
namespace pyfmt = zintra_core::pyfmt;

namespace {

constexpr const char* kImageGenerationMessage =
    "Image generation requires exactly one text message. Provide exactly one text message and retry.";

// Only the model's calls of the caller's functions are tool calls: a server-side tool's call
// (search, code execution) named like one of them must never run locally.
bool client_side(const xc::ToolCall& call) { return call.type == xc::kToolCallTypeClientSide || call.type == 0; }

// Arguments "" are a call without parameters.
Json arguments_of(const std::string& text) {
  return zintra_core::text::json_loads(text.empty() ? std::string_view("{}") : std::string_view(text));
}

// Python's `mapping.get(key, default)` on a parsed value that must be a mapping.
Json get_or(const Json& mapping, const char* key, Json fallback) {
  if (!mapping.is_object())
    throw zintra_core::AttributeError("'" + std::string(zintra_core::types::python_type_name(mapping)) + "' object has no attribute 'get'");
  auto it = mapping.find(key);
  return it == mapping.end() ? std::move(fallback) : *it;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : pyfmt::str(value); }

// The finish reason of the last assistant output the reply's readers look at; 0 without one.
int finish_reason_of(const xc::ChatResponse& response) {
  int reason = 0;
  for (const auto& o : response.outputs) {
    const bool tracked = response.index ? o.index == *response.index : o.message.role == xc::kRoleAssistant;
    if (tracked && (o.message.role == xc::kRoleAssistant || o.message.role == 0)) reason = o.finish_reason;
  }
  return reason;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The calls

Task<schema::LMOutput> XAILMInvoker::do_invoke(Json messages, const Kwargs& config, OutputTransformerChain* streamer,
                                               bool stream) {
  // A client per attempt, built on the executor the attempt runs on; none is kept.
  std::unique_ptr<xc::AsyncClient> client = xc::AsyncClient::from_kwargs(client_params());
  if (has_native_tool(schema::NativeToolType::IMAGE_GENERATION)) {
    auto image = invoke_image_generation(*client, messages, config);
    co_return co_await std::move(image);
  }
  xc::Chat chat = client->chat().create(model_name(), messages, config);
  if (stream) {
    if (!streamer) throw std::logic_error("a streamed call needs its streamer");
    zintra_clients::transport::AsyncStreamPtr<xc::ChatStreamItem> pairs = chat.stream();
    auto processing = process_streaming_output(*pairs, *streamer);
    co_return co_await std::move(processing);
  }
  auto sampling = chat.sample();
  const xc::ChatResponse response = co_await std::move(sampling);
  co_return process_standard_output(response);
}

Task<schema::LMOutput> XAILMInvoker::invoke_image_generation(xc::AsyncClient& client, const Json& messages,
                                                             const Kwargs& config) {
  // One message holding one non-empty text, checked before anything is sent.
  const Json* text = nullptr;
  if (messages.is_array() && messages.size() == 1) {
    const Json& message = messages[0];
    auto content = message.is_object() ? message.find(xs::Key::CONTENT) : message.end();
    if (content != message.end() && content->is_array() && content->size() == 1) {
      const Json& part = (*content)[0];
      auto found = part.is_object() ? part.find(xs::Key::TEXT) : part.end();
      if (found != part.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) text = &*found;
    }
  }
  if (!text) throw exceptions::RidiziradValueError(kImageGenerationMessage);
  auto sampling = client.image().sample(text->get<std::string>(), model_name(), config);
  const xc::ImageResponse response = co_await std::move(sampling);
  co_return process_standard_output(response);
}

// ---------------------------------------------------------------------------------------------
// A complete reply

schema::LMOutput XAILMInvoker::process_standard_output(const xc::ChatResponse& result) const {
  schema::LMOutput output;
  process_thinkings(result, output);
  process_text(result, output);
  process_tool_calls(result, output);
  process_code_exec_results(result, output);
  // A chat reply carries no image: the attachment step has nothing to add.
  process_citations(result, output);
  process_analytics(result, output);
  return output;
}

schema::LMOutput XAILMInvoker::process_standard_output(const xc::ImageResponse& result) const {
  // The image reply has no text, reasoning, tool calls, tool outputs, citations or finish reason.
  schema::LMOutput output;
  process_attachments(result, output);
  process_usage(result.usage, output);
  return output;
}

void XAILMInvoker::process_thinkings(const xc::ChatResponse& item, schema::LMOutput& output) const {
  if (!thinking().enabled) return;
  std::string reasoning = item.reasoning_content();
  if (!reasoning.empty()) output.add_thinking(schema::Thinking{.thinking = std::move(reasoning)});
}

void XAILMInvoker::process_text(const xc::ChatResponse& result, schema::LMOutput& output) const {
  std::string content = result.content();
  if (content.empty()) return;
  if (detail::response_schema_set(response_schema())) {
    std::visit([&](auto&& structured) { output.add_structured(std::move(structured)); },
               parse_structured_output(zintra_core::text::json_repair_loads(content)));
    return;
  }
  output.add_text(std::move(content));
}

void XAILMInvoker::process_tool_calls(const xc::ChatResponse& item, schema::LMOutput& output) const {
  if (tools().empty()) return;
  std::vector<schema::ToolCall> calls;
  for (const auto& call : item.tool_calls()) {
    if (!client_side(call) || !tool_names().contains(call.function.name)) continue;
    calls.push_back(schema::ToolCall{.id = call.id, .name = call.function.name, .args = arguments_of(call.function.arguments)});
  }
  output.add_tool_call(std::move(calls));
}

void XAILMInvoker::process_code_exec_results(const xc::ChatResponse& item, schema::LMOutput& output) const {
  if (!has_native_tool(schema::NativeToolType::CODE_INTERPRETER)) return;
  for (const auto& tool_output : item.tool_outputs()) {
    const auto& message = tool_output.message;
    if (message.tool_calls.empty()) continue;
    const xc::ToolCall& call = message.tool_calls.front();
    if (call.type != xai::CODE_EXECUTION_TOOL_CALL_TYPE) continue;
    const Json result = zintra_core::text::json_loads(message.content);
    const Json code = get_or(zintra_core::text::json_loads(call.function.arguments), xs::Key::CODE, "");
    std::vector<schema::CodeExecOutput> printed;
    for (const char* stream : {xs::Key::STDOUT, xs::Key::STDERR}) {
      const Json value = get_or(result, stream, nullptr);
      if (pyfmt::truthy(value)) printed.emplace_back(text_of(value));
    }
    output.add_code_exec_result(schema::CodeExecResult{.id = call.id, .code = text_of(code), .output = std::move(printed)});
  }
}

void XAILMInvoker::process_attachments(const xc::ImageResponse& result, schema::LMOutput& output) const {
  if (!has_native_tool(schema::NativeToolType::IMAGE_GENERATION)) return;
  output.add_attachment(std::vector<std::shared_ptr<schema::Attachment>>{
      std::make_shared<schema::Attachment>(schema::Attachment::from_data_url(result.base64()))});
}

void XAILMInvoker::process_citations(const xc::ChatResponse& response, schema::LMOutput& output) const {
  if (response.citations.empty()) return;
  std::vector<zintra_core::schema::Chunk> citations;
  citations.reserve(response.citations.size());
  for (const auto& url : response.citations)
    citations.emplace_back(Json(xs::Key::URL_CITATION), Json{{xs::Key::URL, url}, {xs::Key::TYPE, xs::Key::URL_CITATION}});
  output.add_citation(std::move(citations));
}

void XAILMInvoker::process_analytics(const xc::ChatResponse& response, schema::LMOutput& output) const {
  if (const int reason = finish_reason_of(response)) output.finish_details = Json{{xs::Key::FINISH_REASON, reason}};
  process_usage(response.usage, output);
}

void XAILMInvoker::process_usage(const xc::Usage& usage, schema::LMOutput& output) const {
  // Counts the usage record refuses (cached above prompt) leave the answer whole, marked invalid.
  record_token_usage(output, [&] {
    return schema::TokenUsage::from_token_details(usage.prompt_tokens,
                                                  std::int64_t(usage.completion_tokens) + usage.reasoning_tokens,
                                                  usage.cached_prompt_text_tokens, std::nullopt, usage.reasoning_tokens);
  });
}

// ---------------------------------------------------------------------------------------------
// A streamed reply

Task<schema::LMOutput> XAILMInvoker::process_streaming_output(
    zintra_clients::transport::AsyncStream<xc::ChatStreamItem>& stream, OutputTransformerChain& streamer) {
  schema::StreamBuffer buffer;
  schema::LMOutput output;
  // The stream's own reply, accumulated; it outlives the last item.
  const xc::ChatResponse* last = nullptr;
  while (true) {
    auto reading = stream.next();
    std::optional<xc::ChatStreamItem> pair = co_await std::move(reading);
    if (!pair) break;
    streamer.mark_first_chunk();
    // Most chunks carry text alone: the steps that would find nothing are not started (a
    // coroutine frame each).
    bool reasoning = false, calls = false;
    for (const auto& choice : pair->chunk.outputs) {
      reasoning = reasoning || !choice.delta.reasoning_content.empty();
      calls = calls || !choice.delta.tool_calls.empty();
    }
    if (reasoning) {
      auto thinking_delta = process_thinking_delta(pair->chunk, buffer, output, streamer);
      co_await std::move(thinking_delta);
    }
    auto text_delta = process_text_delta(pair->chunk, buffer, output, streamer);
    co_await std::move(text_delta);
    if (calls) {
      auto tool_call_delta = process_tool_call_delta(pair->chunk, buffer, output, streamer);
      co_await std::move(tool_call_delta);
    }
    process_analytics(pair->response, output);
    last = &pair->response;
  }
  auto closing = switch_buffer("", buffer, output, streamer);
  co_await std::move(closing);
  // A stream that ended cleanly without a chunk has nothing more to give.
  if (last) {
    process_citations(*last, output);
    process_code_exec_results(*last, output);
  }
  co_return output;
}

namespace {

// A piece of the thinking or the text block (`type`, its event `Event`, its text `kept`): the
// block opened first through `open` when another is open, the piece's event emitted, then the
// piece kept. Nothing for an empty piece.
template <class Event, class Open>
Task<void> add_block_piece(std::string text, std::string_view type, std::string& kept, schema::StreamBuffer& buffer,
                           OutputTransformerChain& streamer, Open open) {
  if (text.empty()) co_return;
  if (buffer.type != type) {
    auto switching = open();
    co_await std::move(switching);
  }
  auto emitting = streamer.emit(Event::content(buffer.id, text));
  co_await std::move(emitting);
  kept += text;
}

}  // namespace

Task<void> XAILMInvoker::process_thinking_delta(const xc::ChatChunk& chunk, schema::StreamBuffer& buffer,
                                                schema::LMOutput& output, OutputTransformerChain& streamer) {
  return add_block_piece<schema::ThinkingEvent>(
      thinking().enabled ? chunk.reasoning_content() : std::string(), StreamBufferType::THINKING, buffer.thinking,
      buffer, streamer, [this, &buffer, &output, &streamer] {
        return switch_buffer(StreamBufferType::THINKING, buffer, output, streamer);
      });
}

Task<void> XAILMInvoker::process_text_delta(const xc::ChatChunk& chunk, schema::StreamBuffer& buffer,
                                            schema::LMOutput& output, OutputTransformerChain& streamer) {
  return add_block_piece<schema::ResponseEvent>(chunk.content(), StreamBufferType::TEXT, buffer.text, buffer, streamer,
                                                [this, &buffer, &output, &streamer] {
                                                  return switch_buffer(StreamBufferType::TEXT, buffer, output, streamer);
                                                });
}

Task<void> XAILMInvoker::process_tool_call_delta(const xc::ChatChunk& chunk, schema::StreamBuffer& buffer,
                                                 schema::LMOutput& output, OutputTransformerChain& streamer) {
  // The chunk's tracked choices (ChatChunk::choices() without its copies).
  for (const auto& choice : chunk.outputs) {
    if (choice.tool_calls().empty()) continue;
    if (chunk.index ? choice.index != *chunk.index : choice.delta.role != xc::kRoleAssistant) continue;
    // Any call closes an open reasoning or text block, whoever's it is.
    auto switching = switch_buffer(StreamBufferType::TOOL_CALL, buffer, output, streamer);
    co_await std::move(switching);
    for (const auto& call : choice.tool_calls()) {
      if (!client_side(call) || !tool_names().contains(call.function.name)) continue;
      if (call.id == buffer.id && !buffer.tool_call.empty()) {
        // A further fragment of the buffered call: its name is not read again.
        auto& arguments = buffer.tool_call[mixin::Key::FUNCTION][mixin::Key::FUNCTION_ARGUMENTS];
        arguments.get_ref<std::string&>() += call.function.arguments;
        continue;
      }
      flush_tool_call_buffer(buffer, output);
      buffer.id = call.id;
      buffer.tool_call = Json{{mixin::Key::ID, call.id},
                              {mixin::Key::FUNCTION,
                               {{mixin::Key::FUNCTION_NAME, call.function.name},
                                {mixin::Key::FUNCTION_ARGUMENTS, call.function.arguments}}}};
    }
  }
}

}  // namespace zintra_ridizirad::lm_invoker
