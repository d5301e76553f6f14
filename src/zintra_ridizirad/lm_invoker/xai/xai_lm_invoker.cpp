// XAILMInvoker: construction, the client parameters, the built-in request configuration, the
// context-window lookup and message formatting.
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"

#include <cstdint>

#include "zintra_clients/xai/chat.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/component.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
#include "zintra_ridizirad/lm_invoker/schema/xai.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

#include "../invoker_checks.hpp"
#include "../lm_keywords.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace xs = xai_schema;
namespace xchat = zintra_clients::xai::chat;
namespace xtools = zintra_clients::xai::tools;
namespace pyfmt = zintra_core::pyfmt;

// ---------------------------------------------------------------------------------------------
// Construction

const LMInvokerClassInfo& XAILMInvoker::info() {
  // Built on the first call and then shared by reference; C++ makes the initialisation of a
  // function-local static thread-safe.
  static const LMInvokerClassInfo record{
      .class_name = "XAILMInvoker",
      .supported_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::DOCUMENT},
      .supported_url_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::DOCUMENT},
      .supported_native_tools = {schema::NativeToolType::CODE_INTERPRETER, schema::NativeToolType::IMAGE_GENERATION,
                                 schema::NativeToolType::WEB_SEARCH}};
  return record;
}

namespace {

using detail::mime_major_type;
using detail::response_schema_set;

// Both attachment parsers branch on this: true gives an image part, false a file part.
bool is_image(const std::string& mime_type) {
  return mime_major_type(mime_type) == zintra_core::enums::value(schema::AttachmentType::IMAGE);
}

constexpr const char* kChannelOptionsShape = "channel_options must be a sequence of (name, value) pairs";

// The caller's channel options in their order, gRPC's own retries off whatever they say: retrying
// belongs to the retry configuration. A value the client would refuse is refused here, at
// construction, with the client's text.
Json channel_options_of(const std::optional<Json>& given) {
  // An absent or null list is no error: the result is then just the retry pair appended below.
  Json merged = Json::array();
  if (given && !given->is_null()) {
    if (!given->is_array()) throw zintra_core::TypeError(kChannelOptionsShape);
    for (const Json& option : *given) {
      // The size test comes before option[0] and option[1] are read. A float, null or nested value
      // is refused, and so is a malformed pair under the retry key, since the check runs before
      // that key is filtered out.
      if (!option.is_array() || option.size() != 2 || !option[0].is_string() ||
          !(option[1].is_number_integer() || option[1].is_string() || option[1].is_boolean()))
        throw zintra_core::TypeError(kChannelOptionsShape);
      // Dropping the caller's entry here and appending ours after the loop leaves the retry key in
      // the list exactly once, at the end.
      if (option[0].get_ref<const std::string&>() != constants::GRPC_ENABLE_RETRIES_KEY) merged.push_back(option);
    }
  }
  merged.push_back(
      Json::array({std::string(constants::GRPC_ENABLE_RETRIES_KEY), constants::INVOKER_PROPAGATED_MAX_RETRIES}));
  return merged;
}

}  // namespace

// The base is built first and moves only options.common, so model_name is still whole when the
// substring test reads it. The flag is fixed here from the name alone; build_config() later uses
// it to add the image tool.
XAILMInvoker::XAILMInvoker(Passkey key, Options options)
    : BaseLMInvoker(key, schema::ModelId{schema::ModelProvider::XAI, options.model_name, std::nullopt},
                    std::move(options.common)),
      image_generation_(options.model_name.find(xai::IMAGE_GENERATION_MODEL_SUBSTRING) != std::string::npos),
      api_key_(std::move(options.api_key)),
      model_kwargs_(std::move(options.model_kwargs)) {}

XAILMInvoker::~XAILMInvoker() = default;

std::shared_ptr<XAILMInvoker> XAILMInvoker::from_kwargs(const Kwargs& kwargs) {
  const detail::LMKeywords read(kwargs, "XAILMInvoker", {"model_name", "api_key", "model_kwargs"});
  Options o;
  o.model_name = read.model_name();
  o.api_key = read.secret("api_key");
  // With no model_kwargs given, the member keeps the default that Options gives it.
  if (auto model_kwargs = read.mapping("model_kwargs")) o.model_kwargs = std::move(*model_kwargs);
  o.common = read.common();
  return create(std::move(o));
}

// Builds the parameters from which do_get_context_window() creates its client. The caller's
// model_kwargs are the base; the timeout, the channel options and a non-empty api_key_ are then
// laid over them, so these win over entries of the same name.
void XAILMInvoker::initialize_provider() {
  // After build_config(): a refused configuration ends construction before the package check.
  zintra_core::utils::check_optional_packages("xai_sdk", {"xai"});
  // A copy: two invokers built from one mapping keep their own parameters.
  Kwargs params = model_kwargs_;
  if (const auto& timeout = retry_config().timeout) {
    params.update(xs::Key::TIMEOUT, *timeout);
  } else {
    // The retry configuration is the one source of the timeout: without one there, a timeout
    // passed through model_kwargs is removed as well.
    params.pop(xs::Key::TIMEOUT);
  }
  // The argument is evaluated before update() runs, so the caller's list is read first and then
  // replaced by the merged one.
  params.update(xs::Key::CHANNEL_OPTIONS, channel_options_of(params.find(xs::Key::CHANNEL_OPTIONS)));
  // An empty key counts as no key, which leaves an api_key from model_kwargs in place.
  if (api_key_ && !api_key_->get_secret_value().empty()) {
    params.pop("api_key");
    // The secret goes in as the secret object itself; its plain text is looked at only for the
    // emptiness test above.
    params.set_handle("api_key", *api_key_);
  }
  // Assigned last, so a throw from channel_options_of() leaves the earlier parameters untouched.
  client_params_ = std::move(params);
}

// ---------------------------------------------------------------------------------------------
// Configuration

Json XAILMInvoker::format_tool(const zintra_core::Tool& tool) {
  return xchat::tool(tool.name(), tool.description().value_or(""), tool.input_schema());
}

// An empty result means the tool has no entry in the request's tool list; build_config() skips it
// there.
std::optional<Json> XAILMInvoker::format_native_tool(const schema::NativeTool& native_tool) {
  switch (native_tool.type) {
    case schema::NativeToolType::CODE_INTERPRETER:
      return xtools::code_execution(native_tool.kwargs);
    case schema::NativeToolType::WEB_SEARCH: {
      // Popping needs a copy, because the tool is const. It also keeps search_type, which only
      // selects the builder, out of the arguments passed on.
      Kwargs kwargs = native_tool.kwargs;
      const std::optional<Json> search_type = kwargs.pop(xs::Key::SEARCH_TYPE);
      // Only an exact match selects X search; a missing or different search_type means web search.
      if (search_type && *search_type == xs::SearchType::X_SEARCH) return xtools::x_search(kwargs);
      return xtools::web_search(kwargs);
    }
    default:
      // Image generation is no chat tool: it selects the image call and "image_format".
      return std::nullopt;
  }
}

Json XAILMInvoker::format_response_schema(const schema::ResponseSchema& response_schema) {
  // The const reference extends the life of a temporary, so it holds whether the chosen branch
  // yields a value or a reference.
  const Json& schema = std::holds_alternative<schema::ModelClass>(response_schema)
                           ? std::get<schema::ModelClass>(response_schema).model_json_schema()
                           : std::get<Json>(response_schema);
  return xchat::response_format(schema);
}

// Runs in a fixed order: complete the native tools, refuse bad combinations, build the
// configuration, store it. The checks have to see the completed tool list, since an image model
// may have gained a tool in the first step.
void XAILMInvoker::build_config() {
  if (image_generation_ && !has_native_tool(schema::NativeToolType::IMAGE_GENERATION)) {
    logger().warning(
        "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable "
        "image generation.");
    // Once added, the tool is found by has_native_tool(), so a rebuild with the same tools neither
    // warns nor adds it again.
    mutable_native_tools().push_back(schema::NativeTool::image_generation());
  }
  const bool has_schema = response_schema_set(response_schema());
  // The tool added above counts too: an image model given a response schema and no tools at all is
  // refused here.
  if (has_schema && (!tools().empty() || !native_tools().empty()))
    throw exceptions::RidiziradValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  const bool image_tool = has_native_tool(schema::NativeToolType::IMAGE_GENERATION);
  // The reverse case of the first step: the image tool was asked for, but the model name lacks the
  // marker substring.
  if (image_tool && model_name().find(xai::IMAGE_GENERATION_MODEL_SUBSTRING) == std::string::npos)
    throw exceptions::RidiziradValueError("The model " + pyfmt::repr(model_name()) +
                                          " does not support image generation. Use a model that supports image "
                                          "generation and retry.");

  // Built into locals and assigned at the end: a refused build leaves the previous one in force.
  Kwargs config;
  Json formatted_tools = Json::array();
  for (const auto& tool : tools()) formatted_tools.push_back(format_tool(tool));
  for (const auto& tool : native_tools())
    if (auto formatted = format_native_tool(tool)) formatted_tools.push_back(std::move(*formatted));
  // Function tools come first, then native ones, each in the caller's order. With image generation
  // as the sole tool the array stays empty and the key is left out.
  if (!formatted_tools.empty()) config.update(xs::Key::TOOLS, std::move(formatted_tools));
  if (has_schema) config.update(xs::Key::RESPONSE_FORMAT, format_response_schema(*response_schema()));
  // The image format and the thinking settings exclude each other: with the image tool present,
  // thinking is ignored even when enabled.
  if (image_tool) {
    config.update(xs::Key::IMAGE_FORMAT, xai::DEFAULT_IMAGE_RESPONSE_FORMAT);
  } else if (thinking().enabled) {
    if (thinking().kwargs.is_object())
      for (auto it = thinking().kwargs.begin(); it != thinking().kwargs.end(); ++it) config.update(it.key(), it.value());
    // Written after the free-form thinking kwargs, so an explicit effort replaces a
    // reasoning_effort entry among them.
    if (thinking().effort) config.update(xs::Key::REASONING_EFFORT, *thinking().effort);
  }
  if (has_native_tool(schema::NativeToolType::CODE_INTERPRETER))
    config.update(xs::Key::INCLUDE, Json::array({xs::InputType::CODE_EXECUTION_CALL_OUTPUT}));
  // Holds function tools only; native tools are not entered, and equal names collapse into one.
  std::set<std::string> names;
  for (const auto& tool : tools()) names.insert(tool.name());

  set_builtin_config(std::move(config));
  tool_names_ = std::move(names);
}

Task<schema::ContextWindow> XAILMInvoker::do_get_context_window() {
  // Everything the lookup needs is copied into the frame before the first suspension.
  auto client = zintra_clients::xai::AsyncClient::from_kwargs(client_params_);
  // A local of the coroutine frame, so the name stays alive while the lookup is suspended.
  const std::string name = model_name();
  const bool image_tool = has_native_tool(schema::NativeToolType::IMAGE_GENERATION);
  auto models = client->models();
  // Only the chosen branch is evaluated, so a single lookup is started.
  auto lookup = image_tool ? models.get_image_generation_model(name) : models.get_language_model(name);
  Json info = co_await std::move(lookup);
  schema::ContextWindow window;
  // A missing, null or non-integer limit leaves max_input_tokens empty instead of raising; an
  // integer such as 131072 is taken as it is.
  window.max_input_tokens = info.value("max_prompt_length", Json(nullptr)).is_number_integer()
                                ? std::optional<std::int64_t>(info["max_prompt_length"].get<std::int64_t>())
                                : std::nullopt;
  co_return window;
}

// ---------------------------------------------------------------------------------------------
// Message formatting

namespace {

const char* role_of(schema::MessageRole role) {
  switch (role) {
    case schema::MessageRole::SYSTEM: return "ROLE_SYSTEM";
    case schema::MessageRole::ASSISTANT: return "ROLE_ASSISTANT";
    // Every role other than system and assistant is sent as user.
    default: return "ROLE_USER";
  }
}

Json empty_message(const char* role) {
  Json message = Json::object();
  // Room for every member up front: a growing ordered object copies its members (their keys are
  // const), and with them the bytes of the contents.
  message.get_ref<Json::object_t&>().reserve(4);
  // Role and content are present from the start; flush in format_messages() may add tool calls and
  // reasoning content, which makes the four reserved members.
  message["role"] = role;
  message[xs::Key::CONTENT] = Json::array();
  return message;
}

}  // namespace

// Splits each message at its tool results. A user message holding text a, result r and text b
// becomes user(a), tool(r), user(b). Between results, texts and attachments share one content
// array, while tool calls and thinking go to fields of their own, so their position relative to
// the text is not kept.
Json XAILMInvoker::format_messages(const std::vector<schema::Message>& messages) const {
  Json formatted = Json::array();
  for (const auto& message : messages) {
    const char* role = role_of(message.role);
    Json current = empty_message(role);
    Json tool_calls = Json::array();
    std::optional<std::string> reasoning;
    // A tool result stands as a ROLE_TOOL message of its own at its place: the contents before it
    // go out first, those after it in a message of the same role after it.
    auto flush = [&](bool keep_empty) {
      if (!tool_calls.empty()) current[xs::Key::TOOL_CALLS] = std::move(tool_calls);
      if (reasoning) current[xs::Key::REASONING_CONTENT] = std::move(*reasoning);
      // Taken before the empty text is added below, so that this filler does not count as content.
      // An assistant message with only tool calls thus goes out with one empty text beside them,
      // while an empty assistant segment before a result is still dropped.
      const bool has_content = !current[xs::Key::CONTENT].empty();
      if (message.role == schema::MessageRole::ASSISTANT && !has_content)
        current[xs::Key::CONTENT].push_back(xchat::text(""));
      if (has_content || current.contains(xs::Key::TOOL_CALLS) || current.contains(xs::Key::REASONING_CONTENT) ||
          keep_empty)
        formatted.push_back(std::move(current));
      // The moved-from values are replaced here, so that the contents after a tool result start
      // from a clean message.
      current = empty_message(role);
      tool_calls = Json::array();
      reasoning.reset();
    };
    // Tells the closing flush whether an empty message may stay: a message with no contents still
    // yields one entry, whereas one holding a single result yields just that result.
    bool any_result = false;
    for (const auto& content : message.contents) {
      Json parsed = parse_content(content);
      // The case numbers are positions in the content variant. Reordering its alternatives would
      // reroute contents here without a compile error.
      switch (content.index()) {
        case 2:  // ToolCall
          tool_calls.push_back(std::move(parsed));
          break;
        case 3:  // ToolResult
          flush(false);
          formatted.push_back(std::move(parsed));
          any_result = true;
          break;
        case 4:  // Thinking
          // Several thinking parts are joined without a separator, "a" and "b" giving "ab". The
          // value must be a JSON string, as parse_thinking() returns.
          reasoning = reasoning.value_or("") + parsed.get<std::string>();
          break;
        default:
          current[xs::Key::CONTENT].push_back(std::move(parsed));
      }
    }
    // A message of tool results alone leaves no empty message of its role behind.
    flush(!any_result);
  }
  return formatted;
}

Json XAILMInvoker::parse_text(const std::string& content, const Kwargs&) const { return xchat::text(content); }

Json XAILMInvoker::parse_thinking(const schema::Thinking& content) const { return content.thinking; }

Json XAILMInvoker::parse_attachment(const schema::Attachment& content) const {
  // Tested before the MIME type, so an uploaded image is also referred to by its id and not sent
  // inline.
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&content))
    return xchat::file(uploaded->id);
  if (is_image(content.mime_type)) return xchat::image(content.to_data_url());
  // xai::chat::file's shape with the bytes copied once (the builder would copy them twice).
  const auto* first = reinterpret_cast<const std::uint8_t*>(content.data.data());
  Json file = Json::object();
  // Reserved for the three members below, for the same reason as in empty_message(): growth would
  // copy the file's bytes.
  file.get_ref<Json::object_t&>().reserve(3);
  file["data"] = Json::binary(Json::binary_t::container_type(first, first + content.data.size()));
  file[xs::Key::FILENAME] = content.filename;
  file["mime_type"] = content.mime_type;
  Json out = Json::object();
  out["file"] = std::move(file);
  return out;
}

Json XAILMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  // A missing URL becomes an empty string. The MIME type is passed on for files only; for images
  // it merely selects the branch.
  const std::string url = content.url.value_or("");
  if (is_image(content.mime_type)) return xchat::image(url);
  return xchat::file(xchat::FileArgs{.url = url, .mime_type = content.mime_type});
}

Json XAILMInvoker::parse_tool_call(const schema::ToolCall& content) const {
  Json function = Json::object();
  function[xs::Key::NAME] = content.name;
  // The arguments travel as JSON text, not as a nested object: {"n": 1} becomes a string holding
  // those characters.
  function[xs::Key::ARGUMENTS] = pyfmt::json_dumps(content.args);
  Json call = Json::object();
  call[xs::Key::ID] = content.id;
  call[xs::Key::TYPE] = "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL";
  call[xs::Key::FUNCTION] = std::move(function);
  return call;
}

Json XAILMInvoker::parse_tool_result(const schema::ToolResult& content) const {
  // The id pairs this result with the call that parse_tool_call() wrote under the same id.
  return xchat::tool_result(content.output, content.id);
}

}  // namespace zintra_ridizirad::lm_invoker

ZINTRA_REGISTER_LM_INVOKER(XAILMInvoker)

// The xAI component's anchor: linking zintra_ridizirad::xai puts XAILMInvoker in
// build_lm_invoker's table.
ZINTRA_COMPONENT_ANCHOR(xai) {
  // Passes a function pointer under the name that info() reports; no invoker is constructed at
  // this point.
  zintra_ridizirad::lm_invoker::register_lm_invoker_class("XAILMInvoker",
                                                          &zintra_ridizirad::lm_invoker::registry::make_XAILMInvoker);
}
