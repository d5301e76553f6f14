/*
 * Makes a chat model answer in a given schema, and loads chat models by class path.
 * with_structured_output turns the schema into a tool, binds it through the model's own bind_tools
 * and wraps the result; the wrapper awaits the bound model and reads its call of that tool back
 * into the schema. The tool's name links the two halves: schema_tool sets it, and
 * parse_schema_tool_call finds the call by it.
 */
#include "zintra_ridizirad/langchain_core/language_models.hpp"

#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/langchain_core/exceptions.hpp"

namespace zintra_ridizirad::langchain_core {

namespace {

// The model bound to the schema's tool, its first call of that tool read into the schema.
class StructuredOutputRunnable final : public ChatRunnable {
 public:
  StructuredOutputRunnable(std::shared_ptr<ChatRunnable> bound, std::string tool_name, schema::ResponseSchema schema,
                           bool include_raw)
      : bound_(std::move(bound)), tool_name_(std::move(tool_name)), schema_(std::move(schema)), include_raw_(include_raw) {}

  // The coroutine refers to the runnable through this, so the runnable must stay alive until the
  // task is done.
  zintra_core::Task<RunnableOutput> ainvoke(std::vector<Message> messages, zintra_core::Kwargs kwargs) override {
    auto call = bound_->ainvoke(std::move(messages), std::move(kwargs));
    RunnableOutput reply = co_await std::move(call);
    auto* message = std::get_if<AIMessage>(&reply);
    if (!message) throw zintra_core::TypeError("The model bound for structured output did not answer with a message.");
    StructuredOutputResult result;
    if (!include_raw_) {
      // Without the raw message there is nowhere to report a failed parse, so its exception goes
      // to the caller.
      result.parsed = parse_schema_tool_call(*message, tool_name_, schema_);
      co_return result;
    }
    // Parsing runs no task: nothing here can be a cancellation.
    try {
      result.parsed = parse_schema_tool_call(*message, tool_name_, schema_);
    } catch (...) {
      result.parsed = zintra_core::Json(nullptr);
      result.parsing_error = std::current_exception();
    }
    // Moved only now because the parse above reads the message, and a failed parse must still
    // return it whole.
    result.raw = std::move(*message);
    co_return result;
  }

  // Not a coroutine, so it throws at the call itself and not when a task is awaited.
  zintra_core::Task<std::unique_ptr<ChunkStream>> astream(std::vector<Message>, zintra_core::Kwargs) override {
    throw zintra_core::NotImplementedError("A structured-output runnable answers with one parsed value; it does not stream.");
  }

 private:
  std::shared_ptr<ChatRunnable> bound_;
  std::string tool_name_;
  schema::ResponseSchema schema_;
  bool include_raw_;
};

std::string text_entry(const zintra_core::Json& schema, const char* key) {
  // A schema that is no object, a missing key and a value that is not a text all give an empty
  // text. A title of 5, for example, counts as no title in schema_tool.
  if (!schema.is_object()) return "";
  auto it = schema.find(key);
  return it != schema.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// with_structured_output goes through this method, so both throw for a model class that does not
// override it.
std::shared_ptr<ChatRunnable> BaseChatModel::bind_tools(std::vector<Tool>, const zintra_core::Kwargs&) {
  throw zintra_core::NotImplementedError();
}

std::shared_ptr<ChatRunnable> BaseChatModel::with_structured_output(schema::ResponseSchema schema, bool include_raw) {
  Tool tool = schema_tool(schema);
  // Copied before the tool is moved into bind_tools; the wrapper needs the name to find the
  // answer.
  std::string tool_name = tool.name;
  zintra_core::Kwargs kwargs{{"tool_choice", "any"}};
  auto bound = bind_tools({std::move(tool)}, kwargs);
  return std::make_shared<StructuredOutputRunnable>(std::move(bound), std::move(tool_name), std::move(schema), include_raw);
}

Tool schema_tool(const schema::ResponseSchema& schema) {
  // A model class goes by its own name, while a plain JSON schema goes by its title.
  if (const auto* model_class = std::get_if<schema::ModelClass>(&schema)) {
    const zintra_core::Json& json_schema = model_class->model_json_schema();
    return Tool{model_class->name(), text_entry(json_schema, "description"), json_schema, {}};
  }
  const zintra_core::Json& json_schema = std::get<zintra_core::Json>(schema);
  std::string name = text_entry(json_schema, "title");
  // A tool needs a name; an untitled schema gets the one the LM invokers give it.
  if (name.empty()) name = "response_schema";
  return Tool{std::move(name), text_entry(json_schema, "description"), json_schema, {}};
}

schema::StructuredOutput parse_schema_tool_call(const AIMessage& message, const std::string& tool_name,
                                                const schema::ResponseSchema& schema) {
  // The first call with the right name decides and later ones are not looked at. Arguments are
  // validated for a model class but returned as they are for a plain JSON schema.
  for (const auto& call : message.tool_calls) {
    if (call.name != tool_name) continue;
    if (const auto* model_class = std::get_if<schema::ModelClass>(&schema)) return model_class->model_validate(call.args);
    return call.args;
  }
  // Reached only when no readable call had the name, so a good call wins over a broken one
  // wherever each stood in the reply.
  for (const auto& call : message.invalid_tool_calls) {
    if (call.name.value_or("") != tool_name) continue;
    const std::string args = call.args.value_or("");
    // This reason stands when the text reads as JSON but is no object: for [1] json_loads succeeds
    // and nothing replaces it.
    std::string reason = "Expecting a JSON object";
    try {
      zintra_core::text::json_loads(args);
    } catch (const zintra_core::ValueError& error) {
      reason = error.what();
    }
    throw output_parser_exception("Function " + tool_name + " arguments:\n\n" + args +
                                      "\n\nare not valid JSON. Received JSONDecodeError " + reason,
                                  args);
  }
  // A reply that never called the tool is no error: it gives null, and ainvoke leaves
  // parsing_error unset.
  return zintra_core::Json(nullptr);
}

std::shared_ptr<BaseChatModel> load_chat_model(std::string_view model_class_path, std::string_view model_name,
                                               const zintra_core::Kwargs& model_kwargs) {
  auto model = utils::load_langchain_model(model_class_path, model_name, model_kwargs);
  // The class path may name a model of another kind; the cast catches that here, before a caller
  // uses it as a chat model.
  auto chat = std::dynamic_pointer_cast<BaseChatModel>(model);
  if (!chat)
    throw zintra_core::TypeError(zintra_core::pyfmt::repr(model_class_path) +
                                 " is not a chat model: BaseChatModel expected, got " + model->class_name() + ".");
  return chat;
}

}  // namespace zintra_ridizirad::langchain_core
