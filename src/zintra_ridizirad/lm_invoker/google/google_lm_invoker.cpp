// GoogleLMInvoker: construction, the built-in request configuration and message formatting.
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"

#include <map>

#include "../json_members.hpp"
#include "../lm_keywords.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_clients/google/config.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/schema/google.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/google.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using GoogleKey = google::Key;
using GoogleInputType = google::InputType;
namespace pyfmt = zintra_core::pyfmt;

bool URLPattern::is_youtube(std::string_view url) {
  static const utils::Regex pattern(R"((?:https?://)?(?:(?:www|m)\.)?(?:youtube\.com|youtu\.be)(?:/.*)?)",
                                    utils::Regex::IGNORECASE);
  return pattern.fullmatch(url).has_value();
}

// ---------------------------------------------------------------------------------------------
// Construction

const LMInvokerClassInfo& GoogleLMInvoker::info() {
  // Built once, at the first call, by running the lambda on the spot. It starts from the base
  // class's record, so whatever is not set here keeps the base value.
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo r = BaseLMInvoker::base_class_info();
    r.class_name = "GoogleLMInvoker";
    r.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                               schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
    r.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    r.supported_native_tools = {schema::NativeToolType::CODE_INTERPRETER, schema::NativeToolType::DATA_STORE,
                                schema::NativeToolType::IMAGE_GENERATION, schema::NativeToolType::WEB_SEARCH};
    r.supports_assistant_attachments = true;
    r.default_config = Kwargs{{GoogleKey::AUTOMATIC_FUNCTION_CALLING, Json{{GoogleKey::DISABLE, true}}}};
    return r;
  }();
  return record;
}

// Without an option, thinking is on exactly when the model's name contains the required substring.
// An explicit option is followed, except that switching thinking off for such a model throws. It
// is called while the base class's arguments are being made, so it must work from its parameters
// alone.
schema::ThinkingConfig GoogleLMInvoker::build_thinking_config(const std::string& model_name,
                                                              const std::optional<ThinkingOption>& thinking) {
  const bool required = model_name.find(REQUIRE_THINKING_MODEL_SUBSTRING) != std::string::npos;
  schema::ThinkingConfig config;
  if (!thinking) {
    config.enabled = required;
  } else {
    config = normalize_thinking_config(*thinking);
  }
  if (required && !config.enabled)
    throw exceptions::RidiziradValueError("`thinking` must be enabled for " + pyfmt::repr(model_name) +
                                          ". Enable `thinking` and retry.");
  return config;
}

namespace {

// Lets the constructor put the computed thinking into the common options inside its initializer
// list, where a separate assignment has no place.
LMInvokerOptions with_thinking(LMInvokerOptions common, schema::ThinkingConfig thinking) {
  common.thinking = std::move(thinking);
  return common;
}

}  // namespace

// The model name is copied for the base and not moved, because image_generation_ still searches it
// afterwards. Credentials are merely stored here: initialize_provider turns them into client
// parameters, and client_ starts as an empty holder that client() fills.
GoogleLMInvoker::GoogleLMInvoker(Passkey key, Options options)
    : BaseLMInvoker(key, schema::ModelId{schema::ModelProvider::GOOGLE, options.model_name, std::nullopt},
                    with_thinking(std::move(options.common), build_thinking_config(options.model_name, options.thinking))),
      image_generation_(options.model_name.find(IMAGE_GENERATION_MODEL_SUBSTRING) != std::string::npos),
      data_stores_(std::move(options.data_stores)),
      api_key_(std::move(options.api_key)),
      credentials_path_(std::move(options.credentials_path)),
      credentials_info_(std::move(options.credentials_info)),
      project_id_(std::move(options.project_id)),
      location_(std::move(options.location)),
      model_kwargs_(std::move(options.model_kwargs)),
      auto_upload_option_(std::move(options.auto_upload)),
      client_(std::make_shared<detail::OwnedOnce<zintra_clients::google::Client>>()) {}

GoogleLMInvoker::~GoogleLMInvoker() = default;

// Keywords may hold typed objects, as handles, or plain JSON. For data_stores, auto_upload and
// thinking the typed form is tried first and the JSON form is parsed only when there is none.
std::shared_ptr<GoogleLMInvoker> GoogleLMInvoker::from_kwargs(const Kwargs& kwargs) {
  const detail::LMKeywords read(kwargs, "GoogleLMInvoker",
                                {"model_name", "api_key", "credentials_path", "credentials_info", "project_id",
                                 "location", "model_kwargs", "data_stores", "auto_upload"},
                                {}, detail::WrongTypeText::MUST_BE_TEXT);
  Options o;
  o.model_name = read.model_name();
  if (auto key = read.text("api_key")) o.api_key = zintra_core::SecretStr(std::move(*key));
  o.credentials_path = read.text("credentials_path");
  o.credentials_info = read.json("credentials_info");
  o.project_id = read.text("project_id");
  // An absent location leaves the default of Options in place.
  if (auto location = read.text("location")) o.location = *location;
  if (auto mk = read.json("model_kwargs")) o.model_kwargs = Kwargs::from_json(*mk);
  if (auto stores = kwargs.handle<std::vector<schema::AttachmentStore>>("data_stores")) {
    o.data_stores = *stores;
  } else if (auto list = kwargs.find("data_stores"); list && list->is_array()) {
    for (const auto& s : *list) o.data_stores.push_back(schema::AttachmentStore::from_json(s));
  }
  // Takes a configuration object, a boolean or a JSON record. When none is given the option stays
  // unset, which initialize_provider treats differently from false.
  if (auto config = kwargs.handle<schema::AutoUploadConfig>("auto_upload")) {
    o.auto_upload = *config;
  } else if (auto flag = read.json("auto_upload")) {
    if (flag->is_boolean()) {
      o.auto_upload = flag->get<bool>();
    } else {
      o.auto_upload = schema::AutoUploadConfig::from_json(*flag);
    }
  }
  // The class reads `thinking` itself; a null one is "not given": the model decides.
  if (auto record = kwargs.handle<schema::ThinkingConfig>("thinking")) {
    o.thinking = *record;
  } else if (auto thinking = read.json("thinking")) {
    o.thinking = thinking->is_boolean() ? ThinkingOption(thinking->get<bool>()) : ThinkingOption(*thinking);
  }
  // The caller's keywords are const, so a copy is cut down for the common reader. The constructor
  // writes the final thinking into the common options later, through with_thinking.
  Kwargs rest = kwargs;
  rest.pop("thinking");
  o.common = LMInvokerOptions::from_kwargs(rest, "GoogleLMInvoker");
  return create(std::move(o));
}

// Starts from a copy of the model keyword arguments and lays the timeout and authentication over
// it, so these win over entries of the same name. The result becomes client_params_, from which
// client() builds the client; no client is created here.
void GoogleLMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("google.genai", {"google"});
  Kwargs params = model_kwargs_;
  // The client's timeout is the retry configuration's, in milliseconds.
  Json timeout = nullptr;
  // An unset timeout and one of 0 both send null. A timeout of 2.5 seconds becomes 2500.
  if (const auto& t = retry_config().timeout; t && *t != 0) timeout = *t * constants::SECONDS_TO_MILLISECONDS;
  params.update(GoogleKey::HTTP_OPTIONS, Json{{GoogleKey::TIMEOUT, timeout}});
  std::optional<std::string> key;
  if (api_key_) key = api_key_->get_secret_value();
  utils::GoogleAuthParams auth =
      utils::build_google_auth_params(key, credentials_path_, credentials_info_, project_id_, location_);
  if (auth.api_key) params.update("api_key", *auth.api_key);
  // Vertex needs the signer as a typed handle, so a credentials value from the model keyword
  // arguments is removed before the handle is set. Project and location are written even when
  // absent, as null, which also replaces any given there.
  if (auth.vertexai) {
    params.update(GoogleKey::VERTEXAI, true);
    params.pop("credentials");
    params.set_handle("credentials", std::shared_ptr<const zintra_clients::google::ServiceAccountSigner>(auth.credentials));
    params.update("project", auth.project ? Json(*auth.project) : Json(nullptr));
    params.update("location", auth.location ? Json(*auth.location) : Json(nullptr));
  }
  // The caller's HTTP client (its connection pool) serves every call of this invoker, as with the
  // other providers; one given among the model keyword arguments wins over the configuration's.
  if (const auto& http_client = client_config() ? client_config()->http_client() : nullptr;
      http_client && !params.handle<std::shared_ptr<zintra_clients::transport::HttpClient>>("http_client"))
    params.set_handle("http_client", std::shared_ptr<zintra_clients::transport::HttpClient>(http_client));
  // Has to be assigned before the code below, because is_vertex() reads client_params_.
  client_params_ = std::move(params);

  // Left unset, automatic upload is on with an API key and off with Vertex. The error below can
  // therefore arise only when the caller asked for the upload explicitly.
  if (!auto_upload_option_) {
    auto_upload_ = schema::AutoUploadConfig(schema::AutoUploadConfig::Fields{.enabled = !is_vertex()});
  } else if (const bool* flag = std::get_if<bool>(&*auto_upload_option_)) {
    auto_upload_ = schema::AutoUploadConfig(schema::AutoUploadConfig::Fields{.enabled = *flag});
  } else {
    auto_upload_ = std::get<schema::AutoUploadConfig>(*auto_upload_option_);
  }
  if (is_vertex() && auto_upload_.enabled)
    throw exceptions::RidiziradValueError(
        "`auto_upload` is not supported with Google Vertex AI authentication. Disable `auto_upload` and retry.");
}

// Reads the finished client parameters, so a vertexai entry among the model keyword arguments
// counts too. Before initialize_provider has stored them the answer comes from an empty set and is
// false.
bool GoogleLMInvoker::is_vertex() const {
  auto v = client_params_.find(GoogleKey::VERTEXAI);
  return v && pyfmt::truthy(*v);
}

// The lambda builds the client when the holder needs one, so client_params_ must be in place
// before the first call.
zintra_clients::google::Client& GoogleLMInvoker::client() const {
  return client_->get([&] { return zintra_clients::google::Client::from_kwargs(client_params_); });
}

std::string GoogleLMInvoker::get_otel_provider_name() const {
  return std::string(is_vertex() ? schema::OTelProvider::GOOGLE_VERTEXAI : schema::OTelProvider::GOOGLE_GENAI);
}

// Replaces the stores and rebuilds the configuration, or leaves everything as it was. If
// build_config refuses the new stores, the old stores and tools are put back and the error goes on
// to the caller.
void GoogleLMInvoker::set_data_stores(std::vector<schema::AttachmentStore> data_stores) {
  auto previous_stores = data_stores_;
  auto previous_tools = native_tools();
  data_stores_ = std::move(data_stores);
  // Old data store tools have to go first: handle_deprecated_features adds one only when none is
  // present, so the new stores would otherwise not reach the request. This also removes data store
  // tools that the caller passed as tools.
  std::erase_if(mutable_native_tools(),
                [](const schema::NativeTool& t) { return t.type == schema::NativeToolType::DATA_STORE; });
  try {
    build_config();
  } catch (...) {
    // The built-in configuration needs no restoring, since build_config stores it after the steps
    // that can refuse the input.
    data_stores_ = std::move(previous_stores);
    mutable_native_tools() = std::move(previous_tools);
    throw;
  }
}

// Turns the older settings into native tools, so that the rest of build_config deals with tools
// alone. The presence checks make it repeatable: a second build finds the tool from the first and
// adds no other.
void GoogleLMInvoker::handle_deprecated_features() {
  if (image_generation_ && !has_native_tool(schema::NativeToolType::IMAGE_GENERATION)) {
    logger().warning(
        "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable "
        "image generation.");
    mutable_native_tools().push_back(schema::NativeTool::image_generation());
  }
  if (!data_stores_.empty()) {
    logger().warning(
        "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
        "Please pass the `NativeTool.data_store()` to the `tools` parameter instead.");
    // A data store tool that is already there wins, and data_stores_ then adds nothing to the
    // request.
    if (!has_native_tool(schema::NativeToolType::DATA_STORE))
      mutable_native_tools().push_back(schema::NativeTool::data_store(data_stores_));
  }
}

// Runs after handle_deprecated_features, so the tools added there are checked as well. An image
// generation model, for instance, always has a native tool by now and is refused together with a
// response schema.
void GoogleLMInvoker::validate_config() const {
  if (response_schema() && (!tools().empty() || !native_tools().empty()))
    throw exceptions::RidiziradValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  for (const schema::NativeTool& tool : native_tools()) {
    if (tool.type != schema::NativeToolType::DATA_STORE) continue;
    // A data store tool may come without a store list; the pointer is then null and there is
    // nothing to check.
    if (const auto* stores = tool.data_stores())
      for (const auto& store : *stores)
        if (store.provider != "google")
          throw exceptions::RidiziradValueError(
              "Data stores must have provider type `google` for this model. Use a Google data store and retry.");
  }
  // Whether a model can generate images is judged by its name alone, in the constructor.
  if (has_native_tool(schema::NativeToolType::IMAGE_GENERATION) && !image_generation_)
    throw exceptions::RidiziradValueError("The model " + pyfmt::repr(model_name()) +
                                          " does not support image generation. Use a model that supports image "
                                          "generation and retry.");
}

namespace {

// The description key is always present, as null when the tool has none.
Json format_tool(const zintra_core::Tool& tool) {
  Json declaration = Json::object();
  declaration["name"] = tool.name();
  declaration["description"] = tool.description() ? Json(*tool.description()) : Json(nullptr);
  declaration["parameters_json_schema"] = tool.input_schema();
  return declaration;
}

// One native tool's entry of the tool record, or an empty mapping. Options the SDK's record does
// not take are its validation error here, not a refused request later.
Json format_native_tool(const schema::NativeTool& tool) {
  using zintra_clients::google::validate_record;
  switch (tool.type) {
    case schema::NativeToolType::CODE_INTERPRETER:
      return Json{{GoogleKey::CODE_EXECUTION, validate_record("ToolCodeExecution", tool.kwargs.values())}};
    case schema::NativeToolType::WEB_SEARCH:
      return Json{{GoogleKey::GOOGLE_SEARCH, validate_record("GoogleSearch", tool.kwargs.values())}};
    case schema::NativeToolType::DATA_STORE: {
      Json search = Json::object();
      Json names = Json::array();
      if (const auto* stores = tool.data_stores())
        for (const auto& store : *stores) names.push_back(store.id);
      search["file_search_store_names"] = std::move(names);
      // Copied after the store names, so an extra parameter of the same key replaces the value set
      // above. The merged record is validated as a whole.
      if (auto extra = tool.kwargs.find(GoogleKey::EXTRA_PARAMS); extra && extra->is_object())
        for (auto it = extra->begin(); it != extra->end(); ++it) search[it.key()] = it.value();
      return Json{{GoogleKey::FILE_SEARCH, validate_record("FileSearch", search)}};
    }
    // Image generation ends up here and adds no entry to the tool record; build_config notes it in
    // image_generation_tool_ instead.
    default: return Json::object();
  }
}

}  // namespace

// The order matters: older settings become tools, the tools are validated, and only then is the
// configuration put together. It can be run again after the tools change, as set_data_stores does.
void GoogleLMInvoker::build_config() {
  handle_deprecated_features();
  validate_config();
  // Built into a local and assigned at the end: a refused build leaves the previous one in force.
  Kwargs config;
  Json tool_record = Json::object();
  if (!tools().empty()) {
    Json declarations = Json::array();
    for (const auto& tool : tools()) declarations.push_back(format_tool(tool));
    tool_record[GoogleKey::FUNCTION_DECLARATIONS] = std::move(declarations);
  }
  Json native = Json::object();
  // Entries are merged by key, so when two tools of one type are given the later replaces the
  // earlier. Two data store tools leave only the stores of the second.
  for (const auto& tool : native_tools()) {
    Json entry = format_native_tool(tool);
    for (auto it = entry.begin(); it != entry.end(); ++it) native[it.key()] = it.value();
  }
  for (auto it = native.begin(); it != native.end(); ++it) tool_record[it.key()] = it.value();
  // Function declarations and native tools share one record, sent as a list of one. Without tools
  // the key is left out altogether.
  if (!tool_record.empty()) config.update(GoogleKey::TOOLS, Json::array({tool_record}));

  if (const auto& schema = response_schema()) {
    Json json_schema = std::holds_alternative<schema::ModelClass>(*schema)
                           ? std::get<schema::ModelClass>(*schema).model_json_schema()
                           : std::get<Json>(*schema);
    // An empty or null schema sets neither key, so the JSON reply type is not requested without a
    // schema to go with it.
    if (pyfmt::truthy(json_schema)) {
      config.update(GoogleKey::RESPONSE_SCHEMA, std::move(json_schema));
      config.update(GoogleKey::RESPONSE_MIME_TYPE, GoogleInputType::APPLICATION_JSON);
    }
  }
  if (thinking().enabled) {
    // The caller's extra thinking options are the base. An effort overrides a level given among
    // them, and thoughts are requested whatever they say.
    Json thinking_config = thinking().kwargs.is_object() ? thinking().kwargs : Json::object();
    if (thinking().effort) thinking_config[GoogleKey::THINKING_LEVEL] = *thinking().effort;
    thinking_config[GoogleKey::INCLUDE_THOUGHTS] = true;
    config.update(GoogleKey::THINKING_CONFIG, zintra_clients::google::validate_record("ThinkingConfig", thinking_config));
  }
  // Nothing after this can refuse the input, so the stored configuration and the image generation
  // flag change together.
  set_builtin_config(std::move(config));
  image_generation_tool_ = has_native_tool(schema::NativeToolType::IMAGE_GENERATION);
}

// ---------------------------------------------------------------------------------------------
// Messages

std::pair<std::vector<schema::Message>, Kwargs> GoogleLMInvoker::handle_system_message(
    std::vector<schema::Message> messages) const {
  // The system text travels in the request configuration and not among the messages. If it is
  // absent or empty the key is left out.
  auto [rest, system] = separate_system_message(std::move(messages));
  Kwargs config;
  if (system && !system->empty()) config.update(GoogleKey::SYSTEM_INSTRUCTION, *system);
  return {std::move(rest), std::move(config)};
}

// Walks the messages in order, because a tool result is named from a call seen earlier. Each
// message becomes one entry with its role and one part per content.
Json GoogleLMInvoker::format_messages(const std::vector<schema::Message>& messages) const {
  Json contents = Json::array();
  contents.get_ref<Json::array_t&>().reserve(messages.size());
  // The function of each call id so far: a call's id is its name unless the reply it came in
  // held several calls of that function (make_tool_call_ids_unique).
  std::map<std::string, std::string> names;
  for (const auto& message : messages) {
    Json parts = Json::array();
    parts.get_ref<Json::array_t&>().reserve(message.contents.size());
    for (const auto& content : message.contents) {
      parts.push_back(parse_content(content));
      if (const auto* call = std::get_if<schema::ToolCall>(&content)) {
        // A repeated id overwrites the earlier name, so a result is matched with the nearest call
        // before it.
        names[call->id] = call->name;
      } else if (const auto* result = std::get_if<schema::ToolResult>(&content)) {
        // A response names its function: the name of the latest call of the result's id.
        auto named = names.find(result->id);
        Json& part = parts.back();
        // parse_tool_result has put the id where the function's name belongs. With a call of id
        // "search-2" and name "search", the part's name changes from "search-2" to "search". If no
        // call has that id, the id stays as the name.
        if (named != names.end() && named->second != result->id && part.contains("functionResponse"))
          part["functionResponse"]["name"] = named->second;
      }
    }
    // Any role other than USER is sent as the model's, so system messages should already have been
    // taken out by handle_system_message.
    contents.push_back(detail::json_object(
        "role", message.role == schema::MessageRole::USER ? GoogleInputType::USER : GoogleInputType::MODEL, "parts",
        std::move(parts)));
  }
  return contents;
}

// Chooses between three forms, and their order counts: a YouTube URL is sent as a link even if the
// attachment also holds bytes, then an uploaded file as a reference, and the rest inline.
Json GoogleLMInvoker::parse_attachment(const schema::Attachment& content) const {
  if (content.url && !content.url->empty() && URLPattern::is_youtube(*content.url)) {
    if (content.mime_type != YOUTUBE_DEFAULT_MIME_TYPE)
      logger().debug("YouTube URL attachment has mime_type '" + content.mime_type + "' but '" +
                     YOUTUBE_DEFAULT_MIME_TYPE + "' is required; using the default.");
    return Json{{"fileData", {{"fileUri", *content.url}, {"mimeType", YOUTUBE_DEFAULT_MIME_TYPE}}}};
  }
  // Uploaded files arrive here as plain attachments, so they are told apart by their dynamic type.
  // This is the form auto_upload leaves behind, which keeps the bytes out of the request.
  if (dynamic_cast<const schema::UploadedAttachment*>(&content)) {
    Json file = Json::object();
    if (content.url) file["fileUri"] = *content.url;
    if (!content.mime_type.empty()) file["mimeType"] = content.mime_type;
    return Json{{"fileData", std::move(file)}};
  }
  // Base64 turns every 3 bytes into 4 characters, so 15 MB of data takes about 20 MB here, while
  // input_size_mb counts the raw 15.
  return Json{{"inlineData", {{"data", zintra_core::text::base64_encode(content.data)}, {"mimeType", content.mime_type}}}};
}

// A missing URL is sent as an empty fileUri, but an empty type is left out.
Json GoogleLMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  Json file = Json::object();
  file["fileUri"] = content.url.value_or("");
  if (!content.mime_type.empty()) file["mimeType"] = content.mime_type;
  return Json{{"fileData", std::move(file)}};
}

// The signature sits beside functionCall in the part, not inside it, and is left out when the call
// carries no data.
Json GoogleLMInvoker::parse_tool_call(const schema::ToolCall& content) const {
  Json part = Json::object();
  part["functionCall"] = Json{{"name", content.name}, {"args", content.args}};
  // The thought signature goes back with its call, base64 on the wire.
  if (content.data) part["thoughtSignature"] = zintra_core::text::base64_encode(*content.data);
  return part;
}

// Only the result is known here, not its call, so the id serves as the name until format_messages
// corrects it.
Json GoogleLMInvoker::parse_tool_result(const schema::ToolResult& content) const {
  return Json{{"functionResponse", {{"name", content.id}, {"response", {{GoogleKey::CONTENT, content.output}}}}}};
}

// Earlier thinking goes back as an ordinary text part, in the same shape as parse_text, with
// nothing to mark it as a thought.
Json GoogleLMInvoker::parse_thinking(const schema::Thinking& content) const { return Json{{"text", content.thinking}}; }

Json GoogleLMInvoker::parse_text(const std::string& content, const Kwargs&) const { return detail::json_object("text", content); }

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(GoogleLMInvoker)
