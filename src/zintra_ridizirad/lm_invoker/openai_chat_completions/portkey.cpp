// PortkeyLMInvoker: the chat-completions invoker through the Portkey gateway: authentication,
// the gateway's thinking form, the model in the configuration, reasoning in content blocks.
#include "zintra_ridizirad/lm_invoker/portkey_lm_invoker.hpp"

#include "zintra_clients/portkey/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/schema/portkey.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
namespace pk = portkey;
using zintra_clients::portkey::AsyncPortkey;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using exceptions::RidiziradValueError;

// Connects the chat-completions invoker to the Portkey gateway. Options from create or from_kwargs
// end up as fields; initialize_provider turns the keys among them and the chosen authentication
// method into client arguments, which create_client later reads to build the client, so the
// arguments must be stored first. build_config turns tools, response schema, thinking and model
// name into the request configuration, and do_invoke joins that with the messages and sends it,
// whole or streamed. The two extract methods at the end find reasoning text in the gateway's
// content blocks, for stream deltas and for complete messages.
const std::string VALID_AUTH_METHODS =
    "1. Model Name from Model Catalog (parameters: `model_name`)\n"
    "2. Provider Auth (parameters: `provider_api_key`, `provider`)\n"
    "3. Provider Custom Host (parameters: `provider_api_key`, `provider`, `custom_host`)\n"
    "4. Config ID (parameters: `config`)\n"
    "See more details in the documentation: " +
    std::string(PORTKEY_UNIVERSAL_API_DOCS_URL);

namespace {

constexpr const char* kDeprecatedKeyWarning =
    "`portkey_api_key` is deprecated and will be removed in v0.7. Use `api_key` instead and pass the provider API key "
    "as the `provider_api_key` parameter.";
// Raised only when all three keys are set. `portkey_api_key` together with just one of the other
// two is accepted, see initialize_provider.
constexpr const char* kKeyConflict =
    "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use `api_key` for Portkey API key "
    "and `provider_api_key` for provider API key.";
constexpr const char* kProviderKeyRequired =
    "`provider_api_key` is required when using provider authentication. Provide `provider_api_key` and retry.";
constexpr const char* kEffortUnsupported =
    "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific `thinking.kwargs`.";
constexpr const char* kBudgetTooSmall =
    "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least 1024 "
    "and retry.";
constexpr const char* kEphemeralClient =
    "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
    "lifecycle and retry.";

// An empty string counts as not given, so an empty `config` or `provider` falls through to the
// next authentication method instead of selecting its own.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }
bool present(const std::optional<SecretStr>& value) { return value && !value->get_secret_value().empty(); }

// The parameter names as Python prints a list of them.
std::string names_of(const Kwargs& parameters) {
  // Only the names are written, never the values, so a provider key held in the parameters stays
  // out of the log. Two entries come out as ['custom_host', 'provider'].
  std::string out = "[";
  for (const auto& key : parameters.keys()) {
    // The opening bracket is already in the string, so a size above 1 means that a name has been
    // written and a separator is due.
    if (out.size() > 1) out += ", ";
    out += pyfmt::repr(key);
  }
  return out + "]";
}

// Python's `budget < 1024`: numbers (bools among them) compare, anything else is a TypeError.
bool below_minimum(const Json& budget) {
  // A bool compares as 1 or 0, so `true` is below the minimum, while 1024.0 is not. Null, strings,
  // lists and objects go on to the TypeError.
  if (budget.is_number() || budget.is_boolean()) {
    const double value = budget.is_boolean() ? (budget.get<bool>() ? 1.0 : 0.0) : budget.get<double>();
    return value < MIN_THINKING_BUDGET;
  }
  throw zintra_core::TypeError("'<' not supported between instances of '" +
                               std::string(zintra_core::types::python_type_name(budget)) + "' and 'int'");
}

}  // namespace

const LMInvokerClassInfo& PortkeyLMInvoker::info() {
  // Built once, on first use, from a copy of the base class's record, so changes here do not reach
  // the base. Fields not assigned below keep the base values.
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAIChatCompletionsLMInvoker::info();
    info.class_name = "PortkeyLMInvoker";
    // Replaces the inherited set rather than adding to it: an attachment type missing from this
    // list is not declared as supported, whatever the base class declares.
    info.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                  schema::AttachmentType::IMAGE};
    return info;
  }();
  return record;
}

// The base is initialized before the fields, so it reads `model_name` and `custom_host` while they
// are still intact; `custom_host` is moved into its field only afterwards. The model name gets no
// field here and is later read back through the parsed model id.
PortkeyLMInvoker::PortkeyLMInvoker(Passkey key, Options options)
    : OpenAIChatCompletionsLMInvoker(
          key, schema::ModelId{schema::ModelProvider::PORTKEY, options.model_name, options.custom_host},
          std::move(options.common)),
      model_kwargs_(std::move(options.model_kwargs)),
      portkey_api_key_(std::move(options.portkey_api_key)),
      provider_(std::move(options.provider)),
      api_key_(std::move(options.api_key)),
      gateway_config_(std::move(options.config)),
      provider_api_key_(std::move(options.provider_api_key)),
      custom_host_(std::move(options.custom_host)) {}

std::shared_ptr<PortkeyLMInvoker> PortkeyLMInvoker::create(Options options) {
  return make<PortkeyLMInvoker>(std::move(options));
}

namespace {

std::optional<std::string> optional_text(const Kwargs& kwargs, const char* key) {
  auto value = kwargs.find(key);
  // An explicit null means the same as a missing key. Any other value that is not a string, such
  // as the number 5, is a TypeError and is not converted.
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string())
    throw zintra_core::TypeError(std::string("PortkeyLMInvoker.__init__() got a value of the wrong type for ") +
                                 pyfmt::repr(std::string(key)));
  return value->get<std::string>();
}

std::optional<SecretStr> optional_secret(const Kwargs& kwargs, const char* key) {
  // A ready SecretStr is held as a handle and not as JSON, so it is looked for first; a plain
  // string is then accepted and wrapped. With neither, or with null, the result is empty.
  if (const auto* secret = kwargs.handle<SecretStr>(key)) return *secret;
  if (auto text = optional_text(kwargs, key)) return SecretStr(std::move(*text));
  return std::nullopt;
}

}  // namespace

std::shared_ptr<PortkeyLMInvoker> PortkeyLMInvoker::from_kwargs(const Kwargs& kwargs) {
  constexpr std::string_view name = "PortkeyLMInvoker";
  // The model is optional because authentication by `config` or by `provider` works without one.
  // The listed names are the parameters that this class reads itself, below.
  KeywordBasics basics =
      read_keyword_basics(kwargs, name, KeywordShape{.model_required = false},
                          {"portkey_api_key", "provider", "config", "provider_api_key", "custom_host"});
  Options options;
  // Left unset when no model was passed, so that an absent name stays distinct from a given one.
  if (basics.has_model_name) options.model_name = std::move(basics.model_name);
  options.portkey_api_key = optional_secret(kwargs, "portkey_api_key");
  options.provider = optional_text(kwargs, "provider");
  options.api_key = std::move(basics.api_key);
  options.config = optional_text(kwargs, "config");
  options.provider_api_key = optional_secret(kwargs, "provider_api_key");
  options.custom_host = optional_text(kwargs, "custom_host");
  options.model_kwargs = std::move(basics.model_kwargs);
  options.common = LMInvokerOptions::from_kwargs(kwargs, name);
  return create(std::move(options));
}

std::shared_ptr<AsyncPortkey> PortkeyLMInvoker::client() const {
  // An ephemeral invoker keeps no client to hand out, so asking for one is an error rather than a
  // null pointer.
  if (is_ephemeral()) throw exceptions::RidiziradRuntimeError(kEphemeralClient);
  return client_as<AsyncPortkey>();
}

// ---- Construction -------------------------------------------------------------------------------

Kwargs PortkeyLMInvoker::determine_auth_method(const std::optional<std::string>& model_name,
                                               const std::optional<std::string>& provider,
                                               const std::optional<SecretStr>& provider_api_key,
                                               const std::optional<std::string>& config,
                                               const std::optional<std::string>& custom_host) const {
  Kwargs parameters;
  // The order of the checks is the precedence: `config` beats a catalog model name, which beats
  // `provider`. With a config, the other authentication parameters, `custom_host` among them, are
  // not passed on.
  if (present(config)) {
    parameters.set("config", *config);
    logger().info("Using Portkey Config ID authentication with parameters: " + names_of(parameters));
    return parameters;
  }
  // Set before the method is chosen, so the host goes along with both catalog and provider
  // authentication. It does not select a method by itself.
  if (present(custom_host)) parameters.set("custom_host", *custom_host);
  // A catalog name needs both the leading '@' and a slash: '@team/model' matches, while '@team'
  // and 'team/model' do not. The name is not added to the parameters, since it travels in the
  // request configuration.
  if (present(model_name) && model_name->starts_with('@') && model_name->find('/') != std::string::npos) {
    logger().info("Using Portkey Model Catalog authentication with parameters: " + names_of(parameters));
    return parameters;
  }
  if (present(provider)) {
    parameters.set("provider", *provider);
    logger().info("Using Portkey Provider authentication with parameters: " + names_of(parameters));
    // A provider written with a leading '@' needs no provider key, and one that was given is not
    // passed on. Any other provider must come with a key.
    if (provider->starts_with('@')) return parameters;
    if (present(provider_api_key)) {
      // As given: the gateway puts the scheme word before it.
      parameters.set(pk::Key::AUTHORIZATION, provider_api_key->get_secret_value());
      logger().info("Using Portkey Provider authentication with parameters: " + names_of(parameters));
      return parameters;
    }
    throw RidiziradValueError(kProviderKeyRequired);
  }
  // Reached when there is no config, no catalog name and no provider. A provider key, a custom
  // host or a plain model name is not enough alone.
  throw RidiziradValueError("No authentication method provided. Valid authentication methods:\n" + VALID_AUTH_METHODS +
                            ". Provide one of the valid authentication methods and retry.");
}

void PortkeyLMInvoker::initialize_provider() {
  // Working copies: the deprecated key can shift the roles of the keys below without changing the
  // stored fields.
  std::optional<SecretStr> gateway_key = api_key_;
  std::optional<SecretStr> provider_key = provider_api_key_;
  if (portkey_api_key_) {
    logger().warning(kDeprecatedKeyWarning);
    // With the deprecated key present, `api_key` is taken as the provider's key. For example,
    // `portkey_api_key` P and `api_key` A give gateway key P and provider key A. A separate
    // `provider_api_key` would then leave two candidates for one role, hence the error.
    if (api_key_) {
      if (provider_api_key_) throw RidiziradValueError(kKeyConflict);
      provider_key = api_key_;
    }
    gateway_key = portkey_api_key_;
  }
  Kwargs auth = determine_auth_method(parsed_model_id().name, provider_, provider_key, gateway_config_, custom_host_);

  Json kwargs = Json::object();
  // Without a gateway key the entry is still written, as null, rather than left out.
  kwargs["api_key"] = gateway_key ? Json(gateway_key->get_secret_value()) : Json(nullptr);
  kwargs[pk::Key::MAX_RETRIES] = retry_config().max_retries;
  // Without a timeout there is nothing to tell the gateway: its own default applies.
  if (retry_config().timeout) kwargs["request_timeout"] = *retry_config().timeout * 1000.0;
  // Off while thinking, so the gateway hands the reasoning back; otherwise left to the client.
  kwargs["strict_open_ai_compliance"] = thinking().enabled ? Json(false) : Json(nullptr);
  // Written last, so an authentication parameter wins over an earlier entry of the same name.
  for (const auto& key : auth.keys()) kwargs[key] = *auth.find(key);
  // Must come before the base class's step at the end, as create_client takes its arguments from
  // here.
  set_client_kwargs(std::move(kwargs));

  zintra_core::utils::check_optional_packages("portkey_ai", "portkey");
  PersistentClientLMInvoker::initialize_provider();
}

std::shared_ptr<client_management::ManagedClient> PortkeyLMInvoker::create_client() {
  Kwargs arguments;
  // The HTTP client is a live object that JSON cannot hold, so it travels as a handle beside the
  // JSON arguments and is left out when none is configured.
  if (client_config() && client_config()->http_client()) arguments.set_handle("http_client", client_config()->http_client());
  for (auto it = client_kwargs().begin(); it != client_kwargs().end(); ++it) arguments.update(it.key(), it.value());
  std::shared_ptr<AsyncPortkey> client = AsyncPortkey::from_kwargs(arguments);
  return std::make_shared<client_management::HookedClient<AsyncPortkey>>(std::move(client));
}

void PortkeyLMInvoker::build_config() {
  Kwargs config;
  Json tools = Json::array();
  for (const auto& tool : this->tools()) tools.push_back(format_tool(tool));
  // An empty tool list is left out of the request altogether.
  if (!tools.empty()) config.set(pk::Key::TOOLS, std::move(tools));
  if (response_schema()) config.set(pk::Key::RESPONSE_FORMAT, format_response_schema(*response_schema()));
  if (thinking().enabled) {
    // Checked only while thinking is enabled; an effort set on a disabled configuration raises
    // nothing.
    if (thinking().effort) throw RidiziradValueError(kEffortUnsupported);
    // The default budget is settled into the invoker's own record (shared with its copies), so
    // later rebuilds and readers of thinking() see it.
    schema::ThinkingConfig& record = mutable_thinking();
    // The caller may have given no thinking arguments at all; the lookups below need an object.
    if (!record.kwargs.is_object()) record.kwargs = Json::object();
    // Only a missing budget gets the default. One that is present is kept as given, even if the
    // next check then rejects it: 512 raises the error and 1024 passes.
    if (!record.kwargs.contains(pk::Key::BUDGET_TOKENS)) record.kwargs[pk::Key::BUDGET_TOKENS] = MIN_THINKING_BUDGET;
    if (below_minimum(record.kwargs[pk::Key::BUDGET_TOKENS])) throw RidiziradValueError(kBudgetTooSmall);
    Json entry = Json{{pk::Key::TYPE, pk::InputType::ENABLED}};
    // Copied over the initial entry, so thinking arguments can add fields and even replace the
    // type. A lone budget of 2048 yields the enabled type plus that budget.
    for (auto it = record.kwargs.begin(); it != record.kwargs.end(); ++it) entry[it.key()] = it.value();
    config.set(pk::Key::THINKING, std::move(entry));
  }
  // No model entry is sent when the name is empty, which is possible with config or provider
  // authentication.
  if (const std::string name = model_name(); !name.empty()) config.set(pk::Key::MODEL, name);
  set_builtin_config(std::move(config));
}

// ---- The call -----------------------------------------------------------------------------------

zintra_core::Task<schema::LMOutput> PortkeyLMInvoker::do_invoke(Json messages, const Kwargs& config,
                                                                output_transformer::OutputTransformerChain* streamer,
                                                                bool stream) {
  // Streaming needs both the request for it and somewhere to send the events. If either is
  // missing, the call runs as a standard one and `stream` is sent as false.
  const bool streaming = stream && streamer;
  // create(messages=..., stream=..., **config): a configuration key repeating either is Python's
  // TypeError, before anything is sent.
  Kwargs params;
  params.set_function_name("create");
  params.set("messages", std::move(messages));
  params.set("stream", streaming);
  for (const auto& key : config.keys()) {
    if (auto value = config.find(key)) params.set(key, std::move(*value));
  }
  // Captures by reference, so `params`, `streaming` and this closure must outlive the inner
  // coroutine. They do, because they live in this coroutine's frame, which awaits the result
  // before it returns.
  auto call = [&](std::shared_ptr<client_management::ManagedClient> managed) -> zintra_core::Task<schema::LMOutput> {
    AsyncPortkey& client = *std::static_pointer_cast<client_management::HookedClient<AsyncPortkey>>(managed)->raw_client();
    if (!streaming) {
      auto creating = client.chat().completions().create(std::move(params));
      Json response = co_await std::move(creating);
      co_return process_standard_output(response);
    }
    auto opening = client.chat().completions().create_stream(std::move(params));
    auto chunks = co_await std::move(opening);
    auto processing = process_streaming_output(*chunks, *streamer);
    schema::LMOutput output = co_await std::move(processing);
    // Runs after the chunks have been processed, because it judges the stream together with the
    // output gathered from it.
    raise_if_cut_stream(*chunks, output);
    co_return output;
  };
  auto running = get_client(call);
  schema::LMOutput output = co_await std::move(running);
  co_return output;
}

// ---- Reasoning ----------------------------------------------------------------------------------

std::optional<std::string> PortkeyLMInvoker::extract_thinking_content(const Json& delta) const {
  if (!delta.is_object()) return std::nullopt;
  auto blocks = delta.find(pk::Key::CONTENT_BLOCKS);
  // A delta without blocks is ordinary, for instance one that carries only answer text, so it
  // gives an empty result and not an error. The same holds for each missing or mistyped level
  // below.
  if (blocks == delta.end() || !blocks->is_array() || blocks->empty()) return std::nullopt;
  // Only the first block is read. Its nested delta holds the text: a thinking value of "abc" there
  // returns "abc", and later blocks in the same delta are ignored.
  const Json& first = blocks->front();
  if (!first.is_object()) return std::nullopt;
  auto inner = first.find(pk::Key::DELTA);
  if (inner == first.end() || !inner->is_object()) return std::nullopt;
  auto thinking = inner->find(pk::Key::THINKING);
  if (thinking == inner->end() || !thinking->is_string()) return std::nullopt;
  return thinking->get<std::string>();
}

std::optional<std::string> PortkeyLMInvoker::extract_message_thinking_content(const Json& message) const {
  // The base class's reasoning field takes precedence, and when it yields a value the blocks are
  // not read, so the same reasoning is not collected twice.
  if (auto text = OpenAIChatCompletionsLMInvoker::extract_message_thinking_content(message)) return text;
  if (!message.is_object()) return std::nullopt;
  auto blocks = message.find(pk::Key::CONTENT_BLOCKS);
  if (blocks == message.end() || !blocks->is_array()) return std::nullopt;
  // Stays empty until a thinking block is found, which keeps "no reasoning" apart from "reasoning
  // that is an empty string".
  std::optional<std::string> text;
  for (const Json& block : *blocks) {
    // A missing type reads as null and so never matches. Unlike in a stream delta, the text sits
    // directly in the block here.
    if (!block.is_object() || block.value(pk::Key::TYPE, Json()) != pk::Key::THINKING) continue;
    auto thinking = block.find(pk::Key::THINKING);
    if (thinking == block.end() || !thinking->is_string()) continue;
    // Joined in order with no separator: thinking "a", text "b", thinking "c" gives "ac".
    text = text.value_or("") + thinking->get<std::string>();
  }
  return text;
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(PortkeyLMInvoker)
