// AnthropicLMInvoker: construction, the client, and the built-in request configuration (betas,
// tools, the skills container, the response schema as a forced tool, thinking and effort).
#include <algorithm>
#include <optional>
#include <set>

#include "zintra_clients/anthropic/client.hpp"
#include "zintra_core/concurrency/call_blocking.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/anthropic.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_clients::anthropic::AsyncAnthropic;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
namespace ant = anthropic_schema;
namespace pyfmt = zintra_core::pyfmt;

namespace {

constexpr const char* kClassName = "AnthropicLMInvoker";
// format_native_tool checks a skill's type against this set, while its error message spells the
// same two names out by hand, so a new type has to be added in both places.
const std::set<std::string> VALID_SKILL_TYPES = {"anthropic", "custom"};

// Being noreturn, it lets from_kwargs read the value right after the check without an else branch.
// The type it names is the JSON one, such as "number" or "array".
[[noreturn]] void wrong_type(const char* key, const Json& value) {
  throw zintra_core::TypeError(std::string(kClassName) + ".__init__() argument '" + key + "' has the wrong type: " +
                               std::string(value.type_name()));
}

// The text of an entry of a tool's options; nullopt when absent or null, its str() otherwise.
std::optional<std::string> option_text(const Kwargs& kwargs, const char* key) {
  // Missing and null are treated alike, so callers test one nullopt. A version given as the number
  // 3 comes back as the text "3".
  auto value = kwargs.find(key);
  if (!value || value->is_null()) return std::nullopt;
  return value->is_string() ? value->get<std::string>() : pyfmt::str(*value);
}

// The model's lookup run to completion where a blocking call is wanted: on this thread through
// syncify, or, on a thread that runs one of our tasks (where syncify refuses), on a private
// thread with a copy of the caller's context while this one waits.
Json retrieve_model_blocking(const Json& client_kwargs, const std::string& model_name) {
  // The lambda builds its own client, so the lookup needs no managed client and the client lives
  // on whichever thread runs the call. Capturing by reference holds because call_blocking returns
  // only once the lookup has finished.
  auto lookup = [&]() -> Json {
    auto client = AsyncAnthropic::from_kwargs(Kwargs::from_json(client_kwargs));
    return zintra_core::concurrency::syncify(client->models().retrieve(model_name));
  };
  return zintra_core::concurrency::call_blocking(lookup);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

const LMInvokerClassInfo& AnthropicLMInvoker::info() {
  // Built once, on the first call, from a copy of the base record; later calls get a reference to
  // the same object.
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = base_class_info();
    info.class_name = kClassName;
    // These two kinds are the ones block_type can produce when a message is formatted, so a
    // further kind would need a block of its own there.
    info.supported_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    info.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    // Each entry has its own case in format_native_tool. A type added here without a case there
    // would fall to the default branch, and build_config would leave it out of the request.
    info.supported_native_tools = {schema::NativeToolType::CODE_INTERPRETER, schema::NativeToolType::SKILL,
                                   schema::NativeToolType::WEB_SEARCH};
    info.required_config = Kwargs{{ant::Key::MAX_TOKENS, ANTHROPIC_DEFAULT_MAX_TOKENS}};
    info.default_config = Kwargs{{ant::Key::CACHE_CONTROL, Json{{ant::Key::TYPE, ant::InputType::EPHEMERAL}}}};
    return info;
  }();
  return record;
}

// std::move only casts here: the target constructor takes Options by rvalue reference, so
// client_kwargs_of reads intact options whatever the order in which the arguments are evaluated.
AnthropicLMInvoker::AnthropicLMInvoker(Passkey key, Options options) : AnthropicLMInvoker(key, client_kwargs_of(options), std::move(options)) {}

// The base class is initialized before the members, so ModelId still sees the model name that
// model_name_ takes over afterwards. Moving the name any earlier would leave the id with an
// emptied string.
AnthropicLMInvoker::AnthropicLMInvoker(Passkey key, Json client_kwargs, Options&& options)
    : PersistentClientLMInvoker(key, schema::ModelId{schema::ModelProvider::ANTHROPIC, options.model_name, std::nullopt},
                                std::move(options.common)),
      model_name_(std::move(options.model_name)),
      model_kwargs_(std::move(options.model_kwargs)) {
  // The client library is part of every build; the check stays the first step, as specified.
  zintra_core::utils::check_optional_packages("anthropic", {"anthropic"});
  // Set before the base steps: their last one builds the configuration, which with thinking on
  // may look the model up with these settings.
  set_client_kwargs(std::move(client_kwargs));
}

std::shared_ptr<AnthropicLMInvoker> AnthropicLMInvoker::create(Options options) {
  return make<AnthropicLMInvoker>(std::move(options));
}

// Keyword arguments are turned into Options here and construction is left to create. Names are
// checked against the accepted list before a value is read. The arguments this class knows itself
// are taken one by one, and LMInvokerOptions reads the common ones.
std::shared_ptr<AnthropicLMInvoker> AnthropicLMInvoker::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AnthropicLMInvoker.__init__",
                     {"model_name", "api_key", "model_kwargs", "default_hyperparameters", "tools", "response_schema",
                      "output_analytics", "retry_config", "thinking", "input_transformers", "output_transformers",
                      "input_transformer", "output_transformer", "client_config", "content_policy"});
  Options options;
  // A model_name that is null or not a string gets the same error as an absent one.
  auto model_name = kwargs.find("model_name");
  if (!model_name || !model_name->is_string())
    throw zintra_core::TypeError("AnthropicLMInvoker.__init__() missing 1 required positional argument: 'model_name'");
  options.model_name = model_name->get<std::string>();
  // The key may come as a SecretStr handle or as plain JSON text, and the handle is looked for
  // first. Absent or null leaves options.api_key unset, which client_kwargs_of passes on as an
  // explicit null.
  if (const auto* key = kwargs.handle<SecretStr>("api_key")) {
    options.api_key = *key;
  } else if (auto key = kwargs.find("api_key"); key && !key->is_null()) {
    if (!key->is_string()) wrong_type("api_key", *key);
    options.api_key = SecretStr(key->get<std::string>());
  }
  // As a Kwargs handle this can carry entries that are not JSON, such as the http_client object
  // create_client looks for. A JSON object can hold plain values only.
  if (const auto* given = kwargs.handle<Kwargs>("model_kwargs")) {
    options.model_kwargs = *given;
  } else if (auto given = kwargs.find("model_kwargs"); given && !given->is_null()) {
    if (!given->is_object()) wrong_type("model_kwargs", *given);
    options.model_kwargs = Kwargs::from_json(*given);
  }
  options.common = LMInvokerOptions::from_kwargs(kwargs, kClassName);
  return create(std::move(options));
}

// Runs before the invoker's base and members exist, so it may depend on the options alone. The
// result serves both create_client and the model lookup in supports_adaptive_thinking, which keeps
// the two on the same settings.
Json AnthropicLMInvoker::client_kwargs_of(const Options& options) {
  Json kwargs = Json::object();
  kwargs[ant::Key::API_KEY] = options.api_key ? Json(options.api_key->get_secret_value()) : Json(nullptr);
  // Without a timeout in the retry configuration the key is still written, as null, rather than
  // left out.
  const auto timeout = build_retry_config(options.common.retry_config).timeout;
  kwargs[ant::Key::TIMEOUT] = timeout ? Json(*timeout) : Json(nullptr);
  kwargs[ant::Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  const Json& extra = options.model_kwargs.values();
  // Copied last, so the caller's model arguments win: a retry timeout of 30 with {"timeout": 60}
  // among them ends as 60. The same goes for api_key and max_retries.
  for (auto it = extra.begin(); it != extra.end(); ++it) kwargs[it.key()] = it.value();
  return kwargs;
}

// Arguments are layered from weakest to strongest: the configuration's HTTP client, the JSON
// settings from client_kwargs_of, then an HTTP client handed over as an object in the model
// arguments. The order of these steps is what sets the precedence.
std::shared_ptr<client_management::ManagedClient> AnthropicLMInvoker::create_client() {
  Kwargs arguments;
  if (const auto& http_client = client_config()->http_client())
    arguments.set_handle("http_client", std::shared_ptr<zintra_clients::transport::HttpClient>(http_client));
  for (const auto& [key, value] : client_kwargs().items()) arguments.update(key, value);
  // A caller's HTTP client among the model keyword arguments wins over the configuration's.
  if (const auto* http_client = model_kwargs_.handle<std::shared_ptr<zintra_clients::transport::HttpClient>>("http_client"))
    arguments.set_handle("http_client", *http_client);
  std::shared_ptr<AsyncAnthropic> client = AsyncAnthropic::from_kwargs(arguments);
  // with_client casts back to exactly this wrapper type, so the two must change together.
  return std::make_shared<client_management::HookedClient<AsyncAnthropic>>(std::move(client));
}

// Refuses in ephemeral mode, where no client outlives a call; code that has to work in both modes
// goes through with_client instead.
std::shared_ptr<AsyncAnthropic> AnthropicLMInvoker::client() const {
  if (client_config()->lifecycle() == schema::ClientLifecycle::EPHEMERAL)
    throw exceptions::RidiziradRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  return client_as<AsyncAnthropic>();
}

// Runs one operation against the client that get_client supplies for the scope. The call may use
// the client reference only until its task ends. The scoped lambda refers to `call`, which stays
// valid because this coroutine's frame holds it until the await below completes.
Task<void> AnthropicLMInvoker::with_client(std::function<Task<void>(AsyncAnthropic&)> call) {
  auto scoped = [&call](std::shared_ptr<client_management::ManagedClient> managed) -> Task<void> {
    // get_client deals in the general ManagedClient, so the concrete wrapper has to be recovered.
    // A client of another kind gives null here and is refused before it is dereferenced.
    auto hooked = std::dynamic_pointer_cast<client_management::HookedClient<AsyncAnthropic>>(managed);
    if (!hooked) throw zintra_core::TypeError("the Anthropic invoker's client is not an AsyncAnthropic client");
    auto running = call(*hooked->raw_client());
    co_await std::move(running);
  };
  auto running = get_client(scoped);
  co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// Request configuration

Json AnthropicLMInvoker::format_tool(const zintra_core::Tool& tool) const {
  // Used for the caller's function tools and for the tool that build_config makes from a response
  // schema. A tool without a description gets a null one, so the key is present either way.
  Json definition = Json::object();
  definition[ant::Key::NAME] = tool.name();
  definition[ant::Key::DESCRIPTION] = tool.description() ? Json(*tool.description()) : Json(nullptr);
  definition[ant::Key::INPUT_SCHEMA] = tool.input_schema();
  return definition;
}

// Gives an entry for the request's tools or, for a skill, for its container; build_config decides
// where it goes. Throws on a bad skill, and answers null for a type without a case, which the
// caller drops.
Json AnthropicLMInvoker::format_native_tool(const schema::NativeTool& tool) const {
  switch (tool.type) {
    case schema::NativeToolType::CODE_INTERPRETER: {
      Json definition = {{ant::Key::TYPE, ant::InputType::CODE_EXECUTION_TOOL_TYPE},
                         {ant::Key::NAME, ant::InputType::CODE_EXECUTION}};
      // Options are written over the two defaults, so one named type or name replaces the value
      // set above.
      for (auto it = tool.kwargs.values().begin(); it != tool.kwargs.values().end(); ++it) definition[it.key()] = it.value();
      return definition;
    }
    case schema::NativeToolType::SKILL: {
      auto skill_type = option_text(tool.kwargs, ant::Key::TYPE);
      auto skill_id = option_text(tool.kwargs, ant::Key::SKILL_ID);
      auto version = option_text(tool.kwargs, ant::Key::VERSION);
      // Absent, null and empty versions all become "latest"; another value goes out in its text
      // form.
      if (!version || version->empty()) version = "latest";
      // The type is checked before the id, so a skill with both wrong is reported by its type.
      if (!skill_type || !VALID_SKILL_TYPES.contains(*skill_type))
        throw exceptions::RidiziradValueError(
            "Invalid skill type " + (skill_type ? pyfmt::repr(*skill_type) : std::string("None")) +
            ". Must be one of: ['anthropic', 'custom']. Use 'anthropic' for Anthropic-published skills or 'custom' "
            "for your own deployed skills.");
      // Whitespace counts as empty: an id of two spaces strips to nothing and is refused.
      if (!skill_id || pyfmt::strip(*skill_id).empty())
        throw exceptions::RidiziradValueError(
            "Skill id must be a non-empty value for skill tools. Provide a skill id and retry.");
      // The id as given (not its text form), unaltered.
      return {{ant::Key::TYPE, *skill_type}, {ant::Key::SKILL_ID, *tool.kwargs.find(ant::Key::SKILL_ID)}, {ant::Key::VERSION, *version}};
    }
    case schema::NativeToolType::WEB_SEARCH: {
      Json definition = {{ant::Key::TYPE, ant::InputType::WEB_SEARCH_TOOL_TYPE}, {ant::Key::NAME, ant::InputType::WEB_SEARCH}};
      // A copy, so the default below does not end up in the tool itself. The default applies only
      // when the key is absent: a list given by the caller, even an empty one, is kept.
      Json options = tool.kwargs.values();
      if (!options.contains(ant::Key::ALLOWED_CALLERS)) options[ant::Key::ALLOWED_CALLERS] = Json::array({"direct"});
      for (auto it = options.begin(); it != options.end(); ++it) definition[it.key()] = it.value();
      return definition;
    }
    default:
      return nullptr;
  }
}

// Fills in what the caller left out. An explicit type settles the mode without asking the
// provider; only a missing one triggers the model lookup, which blocks. Types other than enabled
// and adaptive pass through unchanged.
Json AnthropicLMInvoker::build_thinking_config(Json kwargs) const {
  if (!kwargs.is_object()) kwargs = Json::object();
  if (!kwargs.contains(ant::Key::TYPE))
    kwargs[ant::Key::TYPE] = supports_adaptive_thinking() ? ant::InputType::ADAPTIVE : ant::InputType::ENABLED;
  const Json& type = kwargs[ant::Key::TYPE];
  if (type == ant::InputType::ENABLED) {
    // The default budget is also the lower bound, and the test is a strict less-than, so a
    // filled-in budget passes and only a smaller number given by the caller is refused.
    if (!kwargs.contains(ant::Key::BUDGET_TOKENS)) kwargs[ant::Key::BUDGET_TOKENS] = ANTHROPIC_DEFAULT_THINKING_BUDGET;
    const Json& budget = kwargs[ant::Key::BUDGET_TOKENS];
    if (budget.is_number() && budget.get<double>() < ANTHROPIC_DEFAULT_THINKING_BUDGET)
      throw exceptions::RidiziradValueError(
          "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least "
          "1024 and retry.");
  } else if (type == ant::InputType::ADAPTIVE) {
    if (!kwargs.contains(ant::Key::DISPLAY)) kwargs[ant::Key::DISPLAY] = ant::InputType::SUMMARIZED;
  }
  return kwargs;
}

// Reads one flag deep in the provider's model record. Apart from cancellation, a failure inside
// the lookup is logged and answered with false, so the invoker can still be built and uses
// extended thinking.
bool AnthropicLMInvoker::supports_adaptive_thinking() const {
  try {
    Json record = retrieve_model_blocking(client_kwargs(), model_name_);
    // A record without the field (a model, API version or gateway that reports no capabilities)
    // is named with the part of the path it lacks: a bare key error's text ("'capabilities'")
    // tells the reader nothing.
    static constexpr std::string_view kPath = "capabilities.thinking.types.adaptive.supported";
    std::string walked;
    // `walked` grows with the search so that the warning can name where it stopped. For
    // {"capabilities": {"thinking": {}}} it ends as capabilities.thinking.types, which is shorter
    // than kPath, so the full path is added. When only the last key is missing the two are equal
    // and the addition is left out.
    for (const char* key : {"capabilities", "thinking", "types", "adaptive", "supported"}) {
      // A null or scalar partway down counts as lacking the next key, where indexing it directly
      // would throw.
      const bool holds = record.is_object() && record.contains(key);
      walked += walked.empty() ? key : std::string(".") + key;
      if (!holds) {
        const std::string looked_for =
            walked.size() < kPath.size() ? " (looked for `" + std::string(kPath) + "`)" : std::string();
        logger().warning("Failed to check model adaptive thinking support: the model record of " +
                         pyfmt::repr(model_name_) + " has no `" + walked + "`" + looked_for +
                         "; extended thinking is used.");
        return false;
      }
      // The child lives inside record, so it is copied out before record is replaced.
      Json next = record[key];
      record = std::move(next);
    }
    return pyfmt::truthy(record);
  } catch (...) {
    // Has to come before the fallback: a swallowed cancellation would look like a model without
    // adaptive thinking, and build_config would keep that answer for later builds.
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    const auto description = zintra_core::exceptions::describe(std::current_exception());
    logger().warning("Failed to check model adaptive thinking support: " + description.message);
    return false;
  }
}

// Turns the tools, response schema and thinking settings into request parameters. With a single
// skill and nothing else, the code interpreter is added, the container holds the skill, tools
// holds the interpreter, and betas lists the files, skills and code execution headers in that
// order.
void AnthropicLMInvoker::build_config() {
  const bool thinking_on = thinking().enabled;
  const bool has_schema = response_schema().has_value();
  // The schema is sent as the sole tool and its use is forced, which would overwrite the tools set
  // earlier. The conflict is therefore refused before anything is built.
  if (has_schema && (!tools().empty() || !native_tools().empty() || thinking_on))
    throw exceptions::RidiziradValueError(
        "The `response_schema` parameter is not compatible with `tools` or `thinking`. Remove `response_schema`, or "
        "remove `tools` and `thinking`, then retry.");

  // Everything is built into locals and assigned at the end, so a refused skill or budget leaves
  // the previous configuration whole.
  Kwargs config;
  Json betas = Json::array({ant::InputType::FILES_API_BETA_HEADER});
  std::vector<schema::NativeTool> native = native_tools();
  // Skills run in the code interpreter.
  const auto has = [&](schema::NativeToolType type) {
    return std::any_of(native.begin(), native.end(), [&](const auto& tool) { return tool.type == type; });
  };
  // `native` is a local copy, and `has` looks at it by reference, so the interpreter added here is
  // also seen by the beta header check further down.
  if (has(schema::NativeToolType::SKILL) && !has(schema::NativeToolType::CODE_INTERPRETER))
    native.push_back(schema::NativeTool::code_interpreter());

  Json function_tools = Json::array();
  for (const auto& tool : tools()) function_tools.push_back(format_tool(tool));
  Json skills = Json::array();
  Json native_definitions = Json::array();
  // Skills go into the container and not among the tools, hence two passes over the same list. No
  // null check is needed here, as the skill case either returns an object or throws.
  for (const auto& tool : native)
    if (tool.type == schema::NativeToolType::SKILL) skills.push_back(format_native_tool(tool));
  for (const auto& tool : native) {
    if (tool.type == schema::NativeToolType::SKILL) continue;
    Json definition = format_native_tool(tool);
    if (!definition.is_null()) native_definitions.push_back(std::move(definition));
  }
  if (!skills.empty()) {
    config.set(ant::Key::CONTAINER, Json{{ant::Key::SKILLS, skills}});
    betas.push_back(ant::InputType::SKILLS_BETA_HEADER);
  }
  // Function tools come first, then native ones, each group in its given order. With neither, the
  // key is left out rather than sent as an empty list.
  if (!function_tools.empty() || !native_definitions.empty()) {
    Json all = function_tools;
    for (auto& definition : native_definitions) all.push_back(std::move(definition));
    config.set(ant::Key::TOOLS, std::move(all));
  }
  if (has_schema) {
    zintra_core::Tool schema_tool = create_response_schema_tool(*response_schema());
    config.set(ant::Key::TOOLS, Json::array({format_tool(schema_tool)}));
    config.set(ant::Key::TOOL_CHOICE, Json{{ant::Key::TYPE, ant::InputType::TOOL}, {ant::Key::NAME, schema_tool.name()}});
  }
  // Works on a copy of the stored decision, so a throw from build_thinking_config leaves the
  // member as it was.
  std::optional<Json> resolved = resolved_thinking_;
  if (thinking_on) {
    // Decided once per invoker: later builds reuse the decision and never ask the provider again.
    if (!resolved) resolved = build_thinking_config(thinking().kwargs);
    config.set(ant::Key::THINKING, *resolved);
    // Effort is sent only along with thinking; while thinking is off, a configured effort has no
    // effect on the request.
    if (thinking().effort) config.set(ant::Key::OUTPUT_CONFIG, Json{{ant::Key::EFFORT, *thinking().effort}});
  }
  if (has(schema::NativeToolType::CODE_INTERPRETER)) betas.push_back(ant::InputType::CODE_EXECUTION_BETA_HEADER);
  config.set(ant::Key::BETAS, std::move(betas));

  // The list can only have grown, and only by the added interpreter, so comparing sizes is enough.
  // Once stored, the interpreter is found by the next build and not added a second time.
  if (native.size() != native_tools().size()) mutable_native_tools() = std::move(native);
  resolved_thinking_ = std::move(resolved);
  set_builtin_config(std::move(config));
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(AnthropicLMInvoker)
