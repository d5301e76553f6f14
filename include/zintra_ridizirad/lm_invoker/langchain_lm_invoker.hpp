#pragma once
// LangChainLMInvoker: the LM invoker that drives a LangChain chat model (langchain_core::
// BaseChatModel), the caller's instance or one built from a registered class path.
//
//   auto invoker = LangChainLMInvoker::create({.model = my_chat_model});
//   auto invoker = LangChainLMInvoker::create({.model_class_path = "my_pkg.chat_models.MyChat",
//                                              .model_name = "my-model"});
//   LMOutput out = co_await invoker->invoke("Hi there!");
//
// One invoke, from input to LMOutput:
//   - construction, the binding of tools or of a structured-output schema, and the formatting of
//     messages into LangChain messages (their dict forms): langchain/invoker.cpp;
//   - the call (ainvoke, or astream with the chunks added up in place) and the reading of the
//     reply: langchain/output.cpp.
// The invoker keeps no client: the chat model is called as it is held. Tests drive it through the
// scripted FakeChatModel of tests/support/langchain_fake.hpp.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/langchain_core/language_models.hpp"
#include "zintra_ridizirad/langchain_core/messages.hpp"
#include "zintra_ridizirad/langchain_core/tools.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

// The LangChain message class of each role, in the order system, user, assistant: its name and
// how a message of it is made from a list of content parts.
struct LangChainMessageClass {
  schema::MessageRole role;
  const char* class_name;
  langchain_core::Message (*make)(zintra_core::Json parts);
};
inline const std::array<LangChainMessageClass, 3> MESSAGE_CLASS_MAP = {{
    {schema::MessageRole::SYSTEM, "SystemMessage",
     [](zintra_core::Json parts) -> langchain_core::Message { return langchain_core::SystemMessage(std::move(parts)); }},
    {schema::MessageRole::USER, "HumanMessage",
     [](zintra_core::Json parts) -> langchain_core::Message { return langchain_core::HumanMessage(std::move(parts)); }},
    {schema::MessageRole::ASSISTANT, "AIMessage",
     [](zintra_core::Json parts) -> langchain_core::Message { return langchain_core::AIMessage(std::move(parts)); }},
}};

class LangChainLMInvoker : public BaseLMInvoker {
 public:
  struct Options {
    // The chat model; when given, the class path is not looked at.
    std::shared_ptr<langchain_core::BaseChatModel> model;
    // "<package>.<class>" of a registered chat-model class, built with `model_name` as its "model"
    // keyword and `model_kwargs`.
    std::optional<std::string> model_class_path;
    std::optional<std::string> model_name;
    // Further keyword arguments of the built class. The class gets a copy with "timeout" (the
    // retry configuration's) and "max_retries" 0 set over the caller's: retries and time limits
    // are the invoker's.
    std::optional<zintra_core::Kwargs> model_kwargs;
    // `common.thinking` is ignored: reasoning stays off (the keyword form refuses it).
    LMInvokerOptions common;
  };

  static std::shared_ptr<LangChainLMInvoker> create(Options options);
  // The keyword form (build_lm_invoker): model (a handle of shared_ptr<BaseChatModel>),
  // model_class_path, model_name, model_kwargs (mapping or Kwargs handle) and the common keywords
  // but `thinking`. Unknown keywords raise TypeError "LangChainLMInvoker.__init__() got an
  // unexpected keyword argument 'x'".
  static std::shared_ptr<LangChainLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  LangChainLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // The chat model, never bound.
  const std::shared_ptr<langchain_core::BaseChatModel>& plain_model() const noexcept { return plain_model_; }
  // What a call invokes: the plain model, the model with the tools bound, or the structured-output
  // runnable.
  const std::shared_ptr<langchain_core::ChatRunnable>& model() const noexcept { return model_; }
  // The keyword arguments a class built from a path received (with "timeout" and "max_retries");
  // made also when a model was given, and then unused.
  const zintra_core::Kwargs& model_kwargs() const noexcept { return model_kwargs_; }

  // The tool calls of a reply as the library's records; arguments given as JSON text are decoded.
  static std::vector<schema::ToolCall> extract_tool_calls(const langchain_core::AIMessage& ai_message);

 protected:
  // ---- Construction and configuration (invoker.cpp) ----
  // Binds the tools, else the response schema (include_raw), else nothing, always starting again
  // from the plain model. RidiziradValueError when both are set; `model()` is replaced only once
  // the binding succeeded, and the framework's setters restore the tools and schema.
  void build_config() override;
  langchain_core::Tool format_tool(const zintra_core::Tool& tool) const;

  // ---- Messages (invoker.cpp) ----
  // The LangChain messages as their dict forms (langchain_core::message_to_json), in order. A
  // message's tool results come first, each as a ToolMessage, then the rest of the message, if any:
  // an AIMessage with the text parts as content and the tool calls when it holds a tool call,
  // otherwise the role's class of MESSAGE_CLASS_MAP with every part.
  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
  // {"type": "image_url", "image_url": {"url": the data URL}}.
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  // {"type": "tool_call", "id", "name", "args"}.
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  // {"type": "text", "text"}; the keyword arguments are ignored.
  zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const override;
  // The ToolMessage answering the call.
  langchain_core::ToolMessage format_tool_result(const schema::ToolResult& content) const;

  // ---- The call and the reply (output.cpp) ----
  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;
  // astream with "stream_usage" true and the configuration (TypeError, before the stream opens,
  // when the configuration holds "stream_usage" too); one response block over the chunks that
  // carry text; every chunk added in place. An empty stream gives an AIMessage with empty text.
  zintra_core::Task<langchain_core::AIMessage> invoke_streaming(
      std::shared_ptr<langchain_core::ChatRunnable> runnable, std::vector<langchain_core::Message> messages,
      const zintra_core::Kwargs& config, output_transformer::OutputTransformerChain& streamer) const;
  // The structured value (with a response schema; OutputParserException when the reply holds none)
  // or the text, then the tool calls when the invoker has tools, then usage and finish details.
  schema::LMOutput process_output(langchain_core::RunnableOutput reply) const;
  // Token usage from the usage metadata (none when absent; marked invalid, with a warning, when its
  // details exceed its totals) and {"finish_reason": ...} from the response metadata.
  void process_analytics(const langchain_core::AIMessage& ai_message, schema::LMOutput& output) const;

 private:
  struct Prepared;
  LangChainLMInvoker(Passkey key, Prepared prepared, Options&& options);
  static Prepared prepare(Options& options);

  std::shared_ptr<langchain_core::BaseChatModel> plain_model_;
  std::shared_ptr<langchain_core::ChatRunnable> model_;
  zintra_core::Kwargs model_kwargs_;
};

}  // namespace zintra_ridizirad::lm_invoker
