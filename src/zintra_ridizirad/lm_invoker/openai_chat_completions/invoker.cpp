// The chat-completions invoker's construction, built-in configuration, client and call.
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai_chat_completions.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "zintra_ridizirad/testing/fixed_endpoint_override.hpp"
#include "zintra_ridizirad/utils/openai.hpp"
#include "../reply_members.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
namespace cc = openai_chat_completions;
using zintra_clients::openai::AsyncOpenAI;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
using exceptions::RidiziradValueError;

// ---- Module tables and seams ------------------------------------------------------------------

const CompatibleProvider* find_compatible_provider(schema::ModelProvider provider) noexcept {
  // The loop must bind by reference: the returned pointer aims into the table itself, and the
  // address of a copied entry would dangle. A provider without an entry gives nullptr.
  for (const auto& entry : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG)
    if (entry.provider == provider) return &entry;
  return nullptr;
}

namespace {

// Replacement URLs keyed by the fixed URL they stand in for. The mutex guards the map, so each
// reader and writer below takes it first.
struct EndpointOverrides {
  std::mutex mutex;
  // The transparent comparator lets fixed_endpoint look up a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> urls;
};

// A function-local static is built on first use, so the map exists even if it is needed while
// other statics are still being initialised.
EndpointOverrides& endpoint_overrides() {
  static EndpointOverrides instance;
  return instance;
}

// Strips all trailing slashes, so "host/v1//" becomes "host/v1" and "///" becomes empty. The
// result is a view into the caller's text, which must outlive it.
std::string_view rstrip_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// The override lasts as long as this object. The fixed URL is kept in fixed_ because the
// destructor needs it to find the entry again. The map holds one replacement per URL, so overrides
// of the same URL do not stack.
FixedEndpointOverrideForTests::FixedEndpointOverrideForTests(std::string fixed, std::string replacement)
    : fixed_(std::move(fixed)) {
  auto& overrides = endpoint_overrides();
  std::lock_guard lock(overrides.mutex);
  overrides.urls[fixed_] = std::move(replacement);
}

FixedEndpointOverrideForTests::~FixedEndpointOverrideForTests() {
  auto& overrides = endpoint_overrides();
  std::lock_guard lock(overrides.mutex);
  overrides.urls.erase(fixed_);
}

// Returns a string of its own rather than a view, so the result stays valid after the lock is
// released and the override is gone. The match is exact: a URL that differs by a trailing slash
// finds no override.
std::string fixed_endpoint(std::string_view url) {
  auto& overrides = endpoint_overrides();
  std::lock_guard lock(overrides.mutex);
  auto it = overrides.urls.find(url);
  return it == overrides.urls.end() ? std::string(url) : it->second;
}

SecretStr resolve_api_key(const std::optional<SecretStr>& api_key, std::string_view env_name) {
  // An explicit key wins over the environment. An empty one counts as missing in both places, so
  // api_key = "" still falls through to the variable.
  if (api_key && !api_key->get_secret_value().empty()) return *api_key;
  // getenv needs a null-terminated name, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(env_name).c_str());
  if (value && *value) return SecretStr(value);
  throw RidiziradValueError("The API key is missing. Provide `api_key` or set the " + pyfmt::repr(std::string(env_name)) +
                            " environment variable and retry.");
}

// ---- Construction -------------------------------------------------------------------------------

const LMInvokerClassInfo& OpenAIChatCompletionsLMInvoker::info() {
  // Built once and then shared. Subclasses copy this record and change fields, so a change here
  // reaches them wherever they do not set the field themselves: DeepSeek empties
  // supported_attachments but inherits the URL types.
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = base_class_info();
    info.class_name = "OpenAIChatCompletionsLMInvoker";
    // Video is accepted although OpenAI's own endpoint refuses it: some compatible endpoints take it.
    info.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                  schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
    info.supported_url_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
    return info;
  }();
  return record;
}

// Sets no client settings. A subclass that uses the managed client calls set_client_settings in
// its own constructor body, as DeepSeek's does.
OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(Passkey key, schema::ModelId model_id,
                                                               LMInvokerOptions common, bool include_raw_response)
    : PersistentClientLMInvoker(key, std::move(model_id), std::move(common)),
      include_raw_response_(include_raw_response) {}

// base_url is needed twice: its path goes into the model id, and only afterwards does the body
// move the string into the client settings. Moving it any earlier would leave the model id without
// its path.
OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(Passkey key, Options options)
    : OpenAIChatCompletionsLMInvoker(
          key,
          schema::ModelId{schema::ModelProvider::OPENAI_CHAT_COMPLETIONS, options.model_name,
                          utils::get_openai_model_id_path(options.base_url)},
          std::move(options.common), options.include_raw_response) {
  // The key may stay unset here: unlike DeepSeek's constructor, this one does not call
  // resolve_api_key, and initialize_provider passes a missing key on as null.
  set_client_settings({.api_key = std::move(options.api_key),
                       .base_url = std::move(options.base_url),
                       .model_kwargs = std::move(options.model_kwargs)});
}

std::shared_ptr<OpenAIChatCompletionsLMInvoker> OpenAIChatCompletionsLMInvoker::create(Options options) {
  return make<OpenAIChatCompletionsLMInvoker>(std::move(options));
}

namespace {

// Missing, null and non-string values all raise the same TypeError, so callers check first whether
// an optional keyword was given.
std::string text_option(const Kwargs& kwargs, std::string_view key, std::string_view class_name) {
  auto value = kwargs.find(key);
  if (!value || !value->is_string())
    throw zintra_core::TypeError(std::string(class_name) + ".__init__() got a value of the wrong type for " +
                                 pyfmt::repr(std::string(key)));
  return value->get<std::string>();
}

}  // namespace

OpenAIChatCompletionsLMInvoker::KeywordBasics OpenAIChatCompletionsLMInvoker::read_keyword_basics(
    const Kwargs& kwargs, std::string_view class_name, std::initializer_list<std::string_view> own,
    std::initializer_list<std::string_view> lacking) {
  return read_keyword_basics(kwargs, class_name, KeywordShape{}, own, lacking);
}

OpenAIChatCompletionsLMInvoker::KeywordBasics OpenAIChatCompletionsLMInvoker::read_keyword_basics(
    const Kwargs& kwargs, std::string_view class_name, const KeywordShape& shape,
    std::initializer_list<std::string_view> own, std::initializer_list<std::string_view> lacking) {
  // A keyword the shape switches off never gets on the list. LiteLLM's shape, for instance, allows
  // model_id but neither api_key nor model_kwargs.
  std::vector<std::string_view> allowed;
  if (!shape.model.empty()) allowed.push_back(shape.model);
  if (shape.api_key) allowed.push_back("api_key");
  if (shape.model_kwargs) allowed.push_back("model_kwargs");
  allowed.insert(allowed.end(), own.begin(), own.end());
  // Names are checked before any value is read, and before the test for a missing model.
  LMInvokerOptions::check_keywords(kwargs, class_name, std::move(allowed), lacking);
  const std::string model_keyword(shape.model);
  if (!shape.model.empty() && shape.model_required && !kwargs.contains(model_keyword))
    throw zintra_core::TypeError(std::string(class_name) + ".__init__() missing 1 required positional argument: " +
                                 pyfmt::repr(model_keyword));
  KeywordBasics basics;
  // A required model given as null still enters here and fails in text_option. For an optional one
  // null means not given, so has_model_name is left alone.
  if (auto model = shape.model.empty() ? std::nullopt : kwargs.find(model_keyword);
      model && (shape.model_required || !model->is_null())) {
    basics.model_name = text_option(kwargs, model_keyword, class_name);
    basics.has_model_name = true;
  }
  // The key can come as a SecretStr handle or as plain JSON text, which is wrapped at once. Null
  // means no key; any other JSON type raises the TypeError.
  if (const auto* secret = kwargs.handle<SecretStr>("api_key")) {
    basics.api_key = *secret;
  } else if (auto key = kwargs.find("api_key"); key && !key->is_null()) {
    basics.api_key = SecretStr(text_option(kwargs, "api_key", class_name));
  }
  // Copying a whole Kwargs keeps handles such as http_client, which create_client looks for later;
  // a JSON object can only bring plain values. A value of any other kind leaves model_kwargs as it
  // was.
  if (const auto* model_kwargs = kwargs.handle<Kwargs>("model_kwargs")) {
    basics.model_kwargs = *model_kwargs;
  } else if (auto value = kwargs.find("model_kwargs"); value && value->is_object()) {
    basics.model_kwargs = Kwargs::from_json(*value);
  }
  return basics;
}

std::shared_ptr<OpenAIChatCompletionsLMInvoker> OpenAIChatCompletionsLMInvoker::from_kwargs(const Kwargs& kwargs) {
  constexpr std::string_view name = "OpenAIChatCompletionsLMInvoker";
  KeywordBasics basics = read_keyword_basics(kwargs, name, {"base_url", "include_raw_response"});
  Options options{.model_name = std::move(basics.model_name),
                  .api_key = std::move(basics.api_key),
                  .model_kwargs = std::move(basics.model_kwargs)};
  // Without the keyword the default from Options stands. An explicit null is not the same as
  // leaving it out: text_option rejects it.
  if (kwargs.contains("base_url")) options.base_url = text_option(kwargs, "base_url", name);
  if (auto raw = kwargs.find("include_raw_response"); raw && raw->is_boolean()) options.include_raw_response = raw->get<bool>();
  options.common = LMInvokerOptions::from_kwargs(kwargs, name);
  return create(std::move(options));
}

void OpenAIChatCompletionsLMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("openai", "openai");
  // The caller's arguments first; the four fixed ones win, so the client never retries and keeps
  // the invoker's timeout.
  Json kwargs = client_settings_.model_kwargs.values();
  // values() supplies the JSON side of the caller's arguments; an http_client handle is fetched
  // separately in create_client.
  const auto& key = client_settings_.api_key;
  kwargs[cc::Key::API_KEY] = key ? Json(key->get_secret_value()) : Json(nullptr);
  kwargs[cc::Key::BASE_URL] = client_settings_.base_url;
  kwargs[cc::Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  kwargs[cc::Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  // Stored before the base's initialisation runs. create_client and get_otel_provider_name read
  // these arguments back through client_kwargs().
  set_client_kwargs(std::move(kwargs));
  PersistentClientLMInvoker::initialize_provider();
}

std::shared_ptr<client_management::ManagedClient> OpenAIChatCompletionsLMInvoker::create_client() {
  Kwargs arguments = Kwargs::from_json(client_kwargs());
  // A live HTTP client cannot travel in the JSON arguments, so it is attached as a handle. One in
  // the caller's model_kwargs wins over the one in client_config.
  if (const auto* http_client =
          client_settings_.model_kwargs.handle<std::shared_ptr<zintra_clients::transport::HttpClient>>("http_client")) {
    arguments.set_handle("http_client", *http_client);
  } else if (client_config() && client_config()->http_client()) {
    arguments.set_handle("http_client", client_config()->http_client());
  }
  std::shared_ptr<AsyncOpenAI> client = AsyncOpenAI::from_kwargs(arguments);
  // do_invoke casts the managed client back to exactly this wrapper type without a check, so the
  // two places must change together.
  return std::make_shared<client_management::HookedClient<AsyncOpenAI>>(std::move(client));
}

std::string OpenAIChatCompletionsLMInvoker::get_otel_provider_name() const {
  // A subclass with its own provider, such as DeepSeek, is named by the base. Only the generic
  // invoker has to work out from its URL whom it is talking to.
  if (parsed_model_id().provider != schema::ModelProvider::OPENAI_CHAT_COMPLETIONS)
    return BaseLMInvoker::get_otel_provider_name();
  auto base_url = client_kwargs().find(cc::Key::BASE_URL);
  if (base_url == client_kwargs().end() || !base_url->is_string() || base_url->get_ref<const std::string&>().empty())
    return BaseLMInvoker::get_otel_provider_name();
  // Slashes are stripped here and from the table's entries, so "host/v1/" and "host/v1" match. The
  // default URL below is compared as it stands and so must be written without a trailing slash.
  std::string_view url = rstrip_slashes(base_url->get_ref<const std::string&>());
  if (url == constants::OPENAI_DEFAULT_URL) return std::string(zintra_core::enums::value(schema::ModelProvider::OPENAI));
  for (const auto& entry : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG)
    if (rstrip_slashes(entry.base_url) == url) return std::string(zintra_core::enums::value(entry.provider));
  // A custom endpoint that matches no table entry is reported as unknown rather than as OpenAI.
  return "unknown";
}

// ---- Built-in configuration ---------------------------------------------------------------------

// The record is the invoker's own (made by the base's construction, never const): only the view
// the base hands out is.
schema::ThinkingConfig& OpenAIChatCompletionsLMInvoker::mutable_thinking() {
  return const_cast<schema::ThinkingConfig&>(BaseLMInvoker::thinking());
}

// Also gives DeepSeek's build_config its tool entries, including the forced schema tool, so a
// change of shape here reaches both. A tool without a description sends an explicit null.
Json OpenAIChatCompletionsLMInvoker::format_tool(const zintra_core::Tool& tool) const {
  Json function = Json::object();
  function[cc::Key::NAME] = tool.name();
  function[cc::Key::DESCRIPTION] = tool.description() ? Json(*tool.description()) : Json(nullptr);
  function[cc::Key::PARAMETERS] = tool.input_schema();
  return Json{{cc::Key::TYPE, cc::InputType::FUNCTION}, {cc::Key::FUNCTION, std::move(function)}};
}

Json OpenAIChatCompletionsLMInvoker::format_response_schema(const schema::ResponseSchema& response_schema) const {
  // A copy: the caller's mapping and the invoker's schema stay as they were.
  Json schema = std::holds_alternative<schema::ModelClass>(response_schema)
                    ? std::get<schema::ModelClass>(response_schema).model_json_schema()
                    : std::get<Json>(response_schema);
  if (schema.is_object()) {
    // Definitions are rewritten in place, one by one, before the root is moved through the same
    // function; the iterators would not survive that move.
    if (auto defs = schema.find(cc::Key::DEFS); defs != schema.end() && defs->is_object())
      for (auto it = defs->begin(); it != defs->end(); ++it) it.value() = handle_json_schema_optional_field(it.value());
  }
  schema = handle_json_schema_optional_field(std::move(schema));
  // The provider refuses a format without a name: an untitled schema gets a fixed one.
  Json name = "response_schema";
  // A schema titled "Answer" is sent under that name; a missing, empty or non-string title keeps
  // the fixed one. The title is copied out here because the schema itself is moved into the result
  // below.
  if (schema.is_object())
    if (auto title = schema.find(cc::Key::TITLE);
        title != schema.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
      name = *title;
  Json json_schema = Json::object();
  json_schema[cc::Key::NAME] = std::move(name);
  json_schema[cc::Key::STRICT] = true;
  json_schema[cc::Key::SCHEMA] = std::move(schema);
  return Json{{cc::Key::TYPE, cc::InputType::JSON_SCHEMA}, {cc::Key::JSON_SCHEMA, std::move(json_schema)}};
}

// Tools and a response schema may stand together here, since the schema travels in its own
// response_format entry instead of as a forced tool call. Empty tools are left out altogether.
void OpenAIChatCompletionsLMInvoker::build_config() {
  Kwargs config;
  Json tools = Json::array();
  for (const auto& tool : this->tools()) tools.push_back(format_tool(tool));
  if (!tools.empty()) config.set(cc::Key::TOOLS, std::move(tools));
  if (response_schema()) config.set(cc::Key::RESPONSE_FORMAT, format_response_schema(*response_schema()));
  if (thinking().enabled) {
    if (thinking().kwargs.is_object())
      for (auto it = thinking().kwargs.begin(); it != thinking().kwargs.end(); ++it) config.update(it.key(), it.value());
    // Set after the kwargs, so an explicit effort wins over one given among them.
    if (thinking().effort) config.update(cc::Key::REASONING_EFFORT, *thinking().effort);
  }
  set_builtin_config(std::move(config));
}

// ---- The call -----------------------------------------------------------------------------------

namespace {

// What process_standard_output (with the analytics and errors it reads) looks at in a reply.
constexpr std::array<std::string_view, 4> STANDARD_REPLY_MEMBERS{cc::Key::CHOICES, cc::Key::ERROR, cc::Key::PROVIDER,
                                                                 cc::Key::USAGE};

// The runtime configuration of one call: a streaming call always asks for usage in its last chunk.
Kwargs request_config(const Kwargs& config, bool stream) {
  // Works on a copy, so the caller's configuration stays unchanged.
  Kwargs request = config;
  if (!stream) return request;
  Json options = Json::object();
  // Stream options the caller gave are kept and only the usage flag is forced: options with usage
  // off and one other entry come out with usage on and that entry intact.
  if (auto given = request.find(cc::Key::STREAM_OPTIONS); given && given->is_object()) options = *given;
  options[cc::Key::INCLUDE_USAGE] = true;
  request.update(cc::Key::STREAM_OPTIONS, std::move(options));
  return request;
}

}  // namespace

void OpenAIChatCompletionsLMInvoker::raise_if_cut_stream(const zintra_clients::openai::ResponseEventStream& chunks,
                                                         const schema::LMOutput& output) {
  // Either sign of a proper end is enough: the [DONE] marker or a recorded finish reason. Both are
  // known only once the stream has been read, so callers process the chunks first. LiteLLM's call
  // uses this check too and maps the error.
  if (!chunks.saw_done() && output.finish_details.empty())
    chunks.raise_cut_short("a chunk with a finish_reason or [DONE]");
}

Task<schema::LMOutput> OpenAIChatCompletionsLMInvoker::do_invoke(Json messages, const Kwargs& config,
                                                                 output_transformer::OutputTransformerChain* streamer,
                                                                 bool stream) {
  // Streaming needs both the flag and a streamer to send to. With stream set but no streamer, the
  // call runs as an ordinary one and does not ask for stream usage.
  Kwargs request = request_config(config, stream && streamer);
  const bool streaming = stream && streamer;
  // This class's own reading of a standard reply looks at these members only: the reply is read
  // for them, not into a whole tree. A subclass may read others, and a raw response keeps all.
  const bool read_reply_members = !include_raw_response_ && typeid(*this) == typeid(OpenAIChatCompletionsLMInvoker);
  // The call runs once per attempt, and each attempt has its own request: it is moved, not copied.
  auto call = [&](std::shared_ptr<client_management::ManagedClient> managed) -> Task<schema::LMOutput> {
    // The cast is unchecked and relies on create_client having made a HookedClient around an
    // AsyncOpenAI.
    AsyncOpenAI& client = *std::static_pointer_cast<client_management::HookedClient<AsyncOpenAI>>(managed)->raw_client();
    if (!streaming && read_reply_members) {
      auto creating = client.chat().completions().create_text(model_name(), std::move(messages), std::move(request));
      const std::string body = co_await std::move(creating);
      // The common shape straight from the text; any other reply as a tree of its members.
      if (std::optional<schema::LMOutput> plain = read_plain_reply(body)) co_return std::move(*plain);
      // Members not named in the list are not available to process_standard_output on this path.
      // If it starts reading another one, that name must be added to STANDARD_REPLY_MEMBERS too.
      const Json response = zintra_clients::provider::guard_memory(
          "reading a reply as JSON", [&] { return detail::read_reply_members(body, STANDARD_REPLY_MEMBERS); });
      co_return process_standard_output(response);
    }
    if (!streaming) {
      auto creating = client.chat().completions().create(model_name(), std::move(messages), std::move(request));
      Json response = co_await std::move(creating);
      // The reply is processed first and moved into the metadata afterwards; in the other order
      // there would be nothing left to read.
      schema::LMOutput output = process_standard_output(response);
      if (include_raw_response_) output.metadata[cc::Key::RAW_RESPONSE] = std::move(response);
      co_return output;
    }
    auto opening = client.chat().completions().create_stream(model_name(), std::move(messages), std::move(request));
    auto chunks = co_await std::move(opening);
    Json raw = Json::array();
    // A null pointer tells the processing that no raw chunks are wanted; otherwise they are
    // gathered in raw, which must outlive the await.
    auto processing = process_streaming_output(*chunks, *streamer, include_raw_response_ ? &raw : nullptr);
    schema::LMOutput output = co_await std::move(processing);
    // Runs inside the call, so a stream that broke off fails this attempt instead of passing for a
    // complete answer.
    raise_if_cut_stream(*chunks, output);
    if (include_raw_response_) output.metadata[cc::Key::RAW_RESPONSE] = std::move(raw);
    co_return output;
  };
  // call is a named local on purpose: its coroutine reaches the captures through the closure, and
  // those refer to this frame. Both stay alive because the task is awaited before do_invoke
  // returns.
  auto running = get_client(call);
  schema::LMOutput output = co_await std::move(running);
  co_return output;
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(OpenAIChatCompletionsLMInvoker)
