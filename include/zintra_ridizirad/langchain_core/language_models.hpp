#pragma once
// LangChain's chat-model interface, as far as the library drives a chat model: the runnable that
// is invoked or streamed with a list of messages, and the chat model that can be bound to tools or
// wrapped for structured output.
//
// No concrete chat model ships with the library: callers register their own classes with
// utils::register_langchain_class (a class derived from BaseChatModel), and load_chat_model (or the
// LangChain LM invoker, given a class path) builds them by their "package.Class" path.
//
//   class MyChat : public BaseChatModel { ... ainvoke, astream, bind_tools ... };
//   utils::register_langchain_class("my_pkg.chat_models", "MyChat", [](const Kwargs& kw) { ... });
//   auto model = load_chat_model("my_pkg.chat_models.MyChat", "my-model", {});
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/langchain_core/messages.hpp"
#include "zintra_ridizirad/langchain_core/tools.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"

namespace zintra_ridizirad::langchain_core {

// The reply of a structured-output runnable: the model's message, the value parsed from it, and
// why parsing failed. A failed or missing parse leaves "parsed" a JSON null.
struct StructuredOutputResult {
  // Unset when the runnable was made without include_raw.
  std::optional<AIMessage> raw;
  // A mapping (JSON schema) or a model-class instance; JSON null when nothing was parsed.
  schema::StructuredOutput parsed = zintra_core::Json(nullptr);
  // Null when parsing succeeded (or found nothing to parse).
  std::exception_ptr parsing_error;
};

using RunnableOutput = std::variant<AIMessage, StructuredOutputResult>;
using ChunkStream = zintra_clients::transport::AsyncStream<AIMessageChunk>;

// What can be invoked with messages: a chat model, a chat model with tools bound, a model wrapped
// for structured output. The keyword arguments are the call's settings (temperature, ...).
class ChatRunnable {
 public:
  virtual ~ChatRunnable() = default;
  virtual zintra_core::Task<RunnableOutput> ainvoke(std::vector<Message> messages, zintra_core::Kwargs kwargs) = 0;
  // The reply as chunks; adding them up in order gives the message ainvoke would return.
  virtual zintra_core::Task<std::unique_ptr<ChunkStream>> astream(std::vector<Message> messages,
                                                                  zintra_core::Kwargs kwargs) = 0;
};

class BaseChatModel : public utils::LangChainModel,
                      public ChatRunnable,
                      public std::enable_shared_from_this<BaseChatModel> {
 public:
  // A runnable that calls this model with the tools described. `kwargs` are the binding's settings
  // ("tool_choice": a tool's name, "any" to force some tool, "auto"). The base refuses with
  // NotImplementedError, as LangChain's does.
  virtual std::shared_ptr<ChatRunnable> bind_tools(std::vector<Tool> tools, const zintra_core::Kwargs& kwargs = {});

  // A runnable whose reply is the value parsed from the model's answer. The base does what
  // LangChain's base class does: it binds the schema as one tool that the model must call
  // (bind_tools with "tool_choice" "any") and reads the first call of that tool: its arguments
  // (JSON schema) or their validation into the model class. With include_raw the reply carries
  // the message, and a failed parse goes to "parsing_error" (parsed null) instead of being raised;
  // without, a failure raises (OutputParserException for unreadable arguments).
  virtual std::shared_ptr<ChatRunnable> with_structured_output(schema::ResponseSchema schema, bool include_raw = false);
};

// The tool that stands for a structured-output schema: named after the schema's "title" (a model
// class: its name), described by its "description".
Tool schema_tool(const schema::ResponseSchema& schema);

// The value of the first call of `tool_name` in `message`: its arguments for a JSON schema, their
// validation for a model class; JSON null when the message has no such call. Arguments that did not
// read as a mapping raise OutputParserException; a model class's validation error passes.
schema::StructuredOutput parse_schema_tool_call(const AIMessage& message, const std::string& tool_name,
                                                const schema::ResponseSchema& schema);

// load_langchain_model, then the class must be a chat model: TypeError "'<path>' is not a chat
// model: BaseChatModel expected, got <class name>." otherwise. The loader's errors pass unchanged.
std::shared_ptr<BaseChatModel> load_chat_model(std::string_view model_class_path, std::string_view model_name,
                                               const zintra_core::Kwargs& model_kwargs);

}  // namespace zintra_ridizirad::langchain_core
