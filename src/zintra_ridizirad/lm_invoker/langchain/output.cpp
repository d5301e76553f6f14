// LangChainLMInvoker: the call (standard or streamed) and the reading of the reply.
#include <utility>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/langchain_core/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/langchain_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/langchain.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace lc = langchain_core;
namespace lk = langchain;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

std::vector<lc::Message> messages_from_json(const Json& messages) {
  std::vector<lc::Message> out;
  out.reserve(messages.size());
  for (const auto& message : messages) out.push_back(lc::message_from_json(message));
  return out;
}

// A count read leniently: absent, null or not a number is none.
std::optional<std::int64_t> count_of(const Json& mapping, const char* key) {
  if (!mapping.is_object()) return std::nullopt;
  auto it = mapping.find(key);
  if (it == mapping.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

const Json& details_of(const Json& usage, const char* key) {
  static const Json empty = Json::object();
  auto it = usage.find(key);
  return it != usage.end() && it->is_object() ? *it : empty;
}

// The structured result's failure as OutputParserException: LangChain's own passes as it is,
// any other (a model class's validation) is described in one.
[[noreturn]] void raise_parse_failure(const std::exception_ptr& error, const std::string& raw_text) {
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::ExternalError& external) {
    if (external.is_instance(zintra_clients::errors::langchain::kOutputParserException)) throw;
  } catch (...) {
  }
  const auto described = zintra_core::exceptions::describe(error);
  throw lc::output_parser_exception("Failed to parse the structured output: " + described.class_name + ": " +
                                        described.message,
                                    raw_text);
}

}  // namespace

zintra_core::Task<schema::LMOutput> LangChainLMInvoker::do_invoke(Json messages, const Kwargs& config,
                                                                  output_transformer::OutputTransformerChain* streamer,
                                                                  bool stream) {
  std::vector<lc::Message> formatted = messages_from_json(messages);
  // Read once: a reconfiguration during the call changes only the next call.
  std::shared_ptr<lc::ChatRunnable> runnable = model_;
  if (stream && streamer) {
    auto streaming = invoke_streaming(std::move(runnable), std::move(formatted), config, *streamer);
    lc::AIMessage message = co_await std::move(streaming);
    co_return process_output(std::move(message));
  }
  auto call = runnable->ainvoke(std::move(formatted), config);
  lc::RunnableOutput reply = co_await std::move(call);
  co_return process_output(std::move(reply));
}

zintra_core::Task<lc::AIMessage> LangChainLMInvoker::invoke_streaming(
    std::shared_ptr<lc::ChatRunnable> runnable, std::vector<lc::Message> messages, const Kwargs& config,
    output_transformer::OutputTransformerChain& streamer) const {
  Kwargs kwargs{{"stream_usage", true}};
  kwargs.set_function_name("astream");
  // Given twice, as a Python call with **config would have it: refused before anything is sent.
  if (config.contains("stream_usage")) kwargs.set("stream_usage", true);
  kwargs = kwargs.merged(config);

  auto opening = runnable->astream(std::move(messages), std::move(kwargs));
  std::unique_ptr<lc::ChunkStream> chunks = co_await std::move(opening);
  std::optional<lc::AIMessageChunk> sum;
  std::string block_id;
  output_transformer::ContentEventSlot<schema::ResponseEvent> content_events;
  while (true) {
    auto reading = chunks->next();
    std::optional<lc::AIMessageChunk> chunk = co_await std::move(reading);
    if (!chunk) break;
    streamer.mark_first_chunk();
    if (!lc::content_empty(chunk->content)) {
      // A list of parts streams the text of its text parts; its other parts (tool input, ...)
      // are only added up.
      const std::string* text = std::get_if<std::string>(&chunk->content);
      std::string joined;
      if (!text) {
        joined = chunk->text();
        text = &joined;
      }
      if (!text->empty()) {
        if (block_id.empty()) {
          block_id = zintra_core::utils::uuid4();
          auto starting = streamer.emit(schema::ResponseEvent::start(block_id));
          co_await std::move(starting);
        }
        auto emission = streamer.emit_reused(content_events.next(block_id, *text));
        if (emission) co_await std::move(*emission);
      }
    }
    // In place: the sum grows by the chunk, never copied.
    if (sum) {
      *sum += std::move(*chunk);
    } else {
      sum = std::move(*chunk);
    }
  }
  if (!block_id.empty()) {
    auto ending = streamer.emit(schema::ResponseEvent::end(block_id));
    co_await std::move(ending);
  }
  if (!sum) co_return lc::AIMessage(std::string());
  co_return std::move(*sum).to_message();
}

schema::LMOutput LangChainLMInvoker::process_output(lc::RunnableOutput reply) const {
  schema::LMOutput output;
  lc::AIMessage empty_message;
  const lc::AIMessage* message = std::get_if<lc::AIMessage>(&reply);
  const auto& schema = response_schema();
  const bool has_schema =
      schema && (!std::holds_alternative<Json>(*schema) || !(std::get<Json>(*schema).is_null() || std::get<Json>(*schema).empty()));
  if (has_schema) {
    auto* structured = std::get_if<lc::StructuredOutputResult>(&reply);
    const lc::AIMessage* raw = structured && structured->raw ? &*structured->raw : nullptr;
    const std::string raw_text = raw ? raw->text() : "";
    // A parse that failed or found nothing is the model's failure, raised as LangChain's parsing
    // error so that the retry and the error translator act, never an empty success.
    if (structured && structured->parsing_error) raise_parse_failure(structured->parsing_error, raw_text);
    const schema::StructuredOutput* parsed = structured ? &structured->parsed : nullptr;
    if (!parsed || (std::holds_alternative<Json>(*parsed) && std::get<Json>(*parsed).is_null()))
      throw lc::output_parser_exception("The model's reply holds no structured output for the response schema.",
                                        raw_text);
    if (const auto* mapping = std::get_if<Json>(parsed)) {
      output.add_structured(*mapping);
    } else {
      output.add_structured(std::get<std::shared_ptr<const schema::ModelInstance>>(*parsed));
    }
    message = raw ? raw : &empty_message;
  } else {
    if (!message) {
      // A structured reply without a schema (a caller's own runnable): its raw message counts.
      const auto& structured = std::get<lc::StructuredOutputResult>(reply);
      message = structured.raw ? &*structured.raw : &empty_message;
    }
    if (const auto* text = std::get_if<std::string>(&message->content)) {
      if (!text->empty()) output.add_text(*text);
    } else {
      // One text item per part, as the output's list rule has it.
      for (const auto& part : std::get<Json>(message->content)) {
        if (part.is_string()) {
          output.add_text(part.get<std::string>());
        } else if (part.is_object()) {
          output.add_output(schema::LMOutputType::TEXT, schema::LMOutputData(part));
        }
      }
    }
  }
  if (!tools().empty() && !message->tool_calls.empty()) output.add_tool_call(extract_tool_calls(*message));
  process_analytics(*message, output);
  return output;
}

std::vector<schema::ToolCall> LangChainLMInvoker::extract_tool_calls(const lc::AIMessage& ai_message) {
  std::vector<schema::ToolCall> calls;
  calls.reserve(ai_message.tool_calls.size());
  for (const auto& call : ai_message.tool_calls) {
    schema::ToolCall out;
    out.id = call.id.value_or("");
    out.name = call.name;
    out.args = call.args.is_string() ? zintra_core::text::json_loads(call.args.get_ref<const std::string&>()) : call.args;
    calls.push_back(std::move(out));
  }
  return calls;
}

void LangChainLMInvoker::process_analytics(const lc::AIMessage& ai_message, schema::LMOutput& output) const {
  const Json finish_reason = ai_message.response_metadata.is_object()
                                 ? ai_message.response_metadata.value(lk::Key::FINISH_REASON, Json(nullptr))
                                 : Json(nullptr);
  output.finish_details = Json{{lk::Key::FINISH_REASON, finish_reason}};
  // A model that reports no usage leaves none; zero counts would claim a usage nobody reported.
  if (!ai_message.usage_metadata || !ai_message.usage_metadata->is_object()) return;
  const Json& usage = *ai_message.usage_metadata;
  const Json& input_details = details_of(usage, lk::Key::INPUT_TOKEN_DETAILS);
  const Json& output_details = details_of(usage, lk::Key::OUTPUT_TOKEN_DETAILS);
  // Counts that do not add up never cost the caller a delivered answer (nor a second, billed call
  // through the retry): record_token_usage leaves no usage, and says why.
  record_token_usage(output, [&] {
    return schema::TokenUsage::from_token_details(
        count_of(usage, lk::Key::INPUT_TOKENS), count_of(usage, lk::Key::OUTPUT_TOKENS),
        count_of(input_details, lk::Key::CACHE_READ), count_of(input_details, lk::Key::CACHE_CREATION),
        count_of(output_details, lk::Key::REASONING));
  });
}

}  // namespace zintra_ridizirad::lm_invoker
