// LangChainLMInvoker: construction, the binding of tools or a structured-output schema, and the
// formatting of messages into LangChain messages.
#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/langchain_core/language_models.hpp"
#include "zintra_ridizirad/lm_invoker/langchain_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
#include "zintra_ridizirad/lm_invoker/schema/langchain.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"
#include "../../utils/langchain_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace lc = langchain_core;
namespace lk = langchain;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

constexpr const char* kClassName = "LangChainLMInvoker";

// A schema held as anything other than JSON counts as set. A JSON one counts only when it is
// neither null nor empty, so `{}` gives false and `{"type": "object"}` gives true.
bool schema_set(const std::optional<schema::ResponseSchema>& response_schema) {
  if (!response_schema) return false;
  const auto* mapping = std::get_if<Json>(&*response_schema);
  return !mapping || !(mapping->is_null() || mapping->empty());
}

}  // namespace

// Carries the model, its id and its keyword arguments from prepare() to the delegated constructor,
// which moves each of them out once.
struct LangChainLMInvoker::Prepared : utils::PreparedLangChainModel<lc::BaseChatModel> {};

const LMInvokerClassInfo& LangChainLMInvoker::info() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const LMInvokerClassInfo record{.class_name = kClassName,
                                         .supported_attachments = {schema::AttachmentType::IMAGE}};
  return record;
}

// Takes the options by reference because it changes them; the constructor hands on the same object
// afterwards, with these changes in it.
LangChainLMInvoker::Prepared LangChainLMInvoker::prepare(Options& options) {
  Prepared prepared{utils::prepare_langchain_model<lc::BaseChatModel>(
      options, build_retry_config, [](const std::string& class_path, const std::string& name, const Kwargs& kwargs) {
        return lc::load_chat_model(class_path, name, kwargs);
      })};
  // The class takes no reasoning setting (its keyword form refuses one): a chat model's reasoning
  // is the chat model's own configuration.
  options.common.thinking = false;
  return prepared;
}

// The order in which the two arguments are evaluated does not matter: std::move is only a cast and
// the target takes `Options&&`, so nothing leaves `options` before prepare() has read it. A
// by-value parameter there would break this.
LangChainLMInvoker::LangChainLMInvoker(Passkey key, Options options) : LangChainLMInvoker(key, prepare(options), std::move(options)) {}

// Members are initialized in the order the class declares them, so `plain_model_` must be declared
// before `model_`, which copies its pointer. Until a binding is made, both share one model.
LangChainLMInvoker::LangChainLMInvoker(Passkey key, Prepared prepared, Options&& options)
    : BaseLMInvoker(key, std::move(prepared.model_id), std::move(options.common)),
      // Set before the base steps: their last one, build_config(), binds this model.
      plain_model_(std::move(prepared.model)),
      model_(plain_model_),
      model_kwargs_(std::move(prepared.model_kwargs)) {}

std::shared_ptr<LangChainLMInvoker> LangChainLMInvoker::create(Options options) {
  return make<LangChainLMInvoker>(std::move(options));
}

std::shared_ptr<LangChainLMInvoker> LangChainLMInvoker::from_kwargs(const Kwargs& kwargs) {
  LMInvokerOptions::check_keywords(kwargs, kClassName, {"model", "model_class_path", "model_name", "model_kwargs"},
                                   {"thinking"});
  Options options;
  utils::read_langchain_options<lc::BaseChatModel>(kwargs, kClassName, options);
  // Replaces the whole of `options.common`, so a shared setting written before this line would be
  // lost.
  options.common = LMInvokerOptions::from_kwargs(kwargs, kClassName);
  return create(std::move(options));
}

// ---------------------------------------------------------------------------------------------
// Configuration

void LangChainLMInvoker::build_config() {
  // Tools and a schema exclude each other, which is why the branches below never have to combine
  // two bindings. An empty schema does not conflict with tools.
  const bool has_schema = schema_set(response_schema());
  if (has_schema && !tools().empty())
    throw exceptions::RidiziradValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  std::vector<lc::Tool> formatted;
  formatted.reserve(tools().size());
  for (const auto& tool : tools()) formatted.push_back(format_tool(tool));
  // Each build starts again from the plain model, so bindings never stack; the field changes only
  // once the binding is made, so a refused one leaves the previous runnable.
  std::shared_ptr<lc::ChatRunnable> runnable;
  if (!formatted.empty()) {
    runnable = plain_model_->bind_tools(std::move(formatted));
  } else if (has_schema) {
    // Dereferencing is valid here because `has_schema` is true only when the optional holds a
    // value.
    runnable = plain_model_->with_structured_output(*response_schema(), /*include_raw=*/true);
  } else {
    runnable = plain_model_;
  }
  // Tools and schema live in the bound runnable, not in the configuration, so process_input() has
  // no builtin settings to merge into a call.
  set_builtin_config(Kwargs{});
  model_ = std::move(runnable);
}

// A tool without a description is passed on with an empty one.
lc::Tool LangChainLMInvoker::format_tool(const zintra_core::Tool& tool) const {
  return lc::Tool{tool.name(), tool.description().value_or(""), tool.input_schema(), {}};
}

// ---------------------------------------------------------------------------------------------
// Messages

Json LangChainLMInvoker::parse_attachment(const schema::Attachment& content) const {
  // The doubled braces make the inner value an object, `{"url": ...}`; a single pair would make it
  // a two-element array.
  return Json{{lk::Key::TYPE, lk::InputType::IMAGE_URL}, {lk::Key::IMAGE_URL, {{lk::Key::URL, content.to_data_url()}}}};
}

// An intermediate form: format_messages() reads these same keys back to build the tool call, so
// the two must change together.
Json LangChainLMInvoker::parse_tool_call(const schema::ToolCall& content) const {
  return Json{{lk::Key::TYPE, lk::InputType::TOOL_CALL},
              {lk::Key::ID, content.id},
              {lk::Key::NAME, content.name},
              {lk::Key::ARGS, content.args}};
}

Json LangChainLMInvoker::parse_text(const std::string& content, const Kwargs&) const {
  return Json{{lk::Key::TYPE, lk::InputType::TEXT}, {lk::Key::TEXT, content}};
}

// The id is what ties the result to the call it answers.
lc::ToolMessage LangChainLMInvoker::format_tool_result(const schema::ToolResult& content) const {
  return lc::ToolMessage(content.output, content.id);
}

// One message may yield several. Contents of result A, "hi", result B become tool message A, tool
// message B, then one message holding "hi": results are appended as they are met, the other parts
// after the loop.
Json LangChainLMInvoker::format_messages(const std::vector<schema::Message>& messages) const {
  Json formatted = Json::array();
  for (const auto& message : messages) {
    // A tool result answers a call of the previous assistant turn: LangChain wants it as a message
    // of its own, before whatever else the user message says (a ToolMessage inside a human
    // message's parts could not be sent by any chat model).
    Json parts = Json::array();
    bool has_tool_call = false;
    for (const auto& content : message.contents) {
      if (const auto* result = std::get_if<schema::ToolResult>(&content)) {
        formatted.push_back(lc::message_to_json(lc::Message(format_tool_result(*result))));
        continue;
      }
      has_tool_call = has_tool_call || std::holds_alternative<schema::ToolCall>(content);
      parts.push_back(parse_content(content));
    }
    // A message that held only tool results, or nothing, adds no further message.
    if (parts.empty()) continue;
    // One tool call is enough to make this an AI message, whatever role the message carries.
    if (has_tool_call) {
      // Starting from a JSON array selects the Json alternative of `content`; without it the
      // std::get below would throw.
      lc::AIMessage ai(Json::array());
      auto& texts = std::get<Json>(ai.content);
      for (auto& part : parts) {
        // Copied, because the part itself is moved from below. A part with no type reads as null
        // and matches neither branch.
        const Json type = part.value(lk::Key::TYPE, Json());
        if (type == lk::InputType::TEXT) {
          texts.push_back(std::move(part));
        } else if (type == lk::InputType::TOOL_CALL) {
          // Only the arguments are moved out; the id, read after them, is a separate member and
          // still intact.
          ai.tool_calls.push_back(lc::ToolCall{part[lk::Key::NAME].get<std::string>(), std::move(part[lk::Key::ARGS]),
                                               part[lk::Key::ID].get<std::string>()});
        }
      }
      formatted.push_back(lc::message_to_json(lc::Message(std::move(ai))));
      continue;
    }
    for (const auto& entry : MESSAGE_CLASS_MAP) {
      if (entry.role != message.role) continue;
      formatted.push_back(lc::message_to_json(entry.make(std::move(parts))));
      // `parts` has been moved into the message, so a second matching entry would be given an
      // emptied value.
      break;
    }
  }
  return formatted;
}

}  // namespace zintra_ridizirad::lm_invoker

ZINTRA_REGISTER_LM_INVOKER(LangChainLMInvoker)
