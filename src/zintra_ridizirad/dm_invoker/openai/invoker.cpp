// OpenAIDMInvoker: construction, keyword construction, the client and the one Decisions call.
#include <memory>
#include <string>
#include <utility>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::dm_invoker {

using zintra_clients::openai::AsyncOpenAI;
namespace oai = openai_schema;

namespace {

// Recovers the concrete client from the type-erased handle and throws a TypeError if it is of
// another kind. The result is a bare reference that owns nothing, so the caller must hold on to
// its client pointer for as long as it uses it.
AsyncOpenAI& openai_client(const std::shared_ptr<client_management::ManagedClient>& client) {
  auto hooked = std::dynamic_pointer_cast<client_management::HookedClient<AsyncOpenAI>>(client);
  if (!hooked) throw zintra_core::TypeError("the OpenAI decision invoker's client is not an AsyncOpenAI client");
  return *hooked->raw_client();
}

}  // namespace

const DMInvokerClassInfo& OpenAIDMInvoker::info() {
  static const DMInvokerClassInfo record{
      .class_name = "OpenAIDMInvoker",
      .supported_state_attachments = {schema::AttachmentType::IMAGE}};
  return record;
}

// The base is initialised before options_, so the model name is still in place when the base reads
// it. Only the common part is moved out there; afterwards options_.common is a moved-from value
// and must not be relied on.
OpenAIDMInvoker::OpenAIDMInvoker(Passkey key, Options options)
    : PersistentClientDMInvoker(key, schema::ModelId{schema::ModelProvider::OPENAI, options.model_name, std::nullopt},
                                std::move(options.common)),
      options_(std::move(options)) {}

std::shared_ptr<OpenAIDMInvoker> OpenAIDMInvoker::create(Options options) {
  return make<OpenAIDMInvoker>(std::move(options));
}

// Translates loose keywords into Options and then joins the typed path through create, so both
// ways of building share one constructor. A null model_name counts as missing, and omitted
// model_kwargs leave the default in Options.
std::shared_ptr<OpenAIDMInvoker> OpenAIDMInvoker::from_kwargs(const Kwargs& kwargs) {
  const DMInitKeywords read(kwargs, "OpenAIDMInvoker", {"model_name", "api_key", "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name", utils::NullIs::MISSING);
  options.api_key = read.secret("api_key");
  if (auto model_kwargs = read.mapping("model_kwargs")) options.model_kwargs = std::move(*model_kwargs);
  options.common = read.common();
  return create(std::move(options));
}

void OpenAIDMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("openai", "openai");
  Json kwargs = Json::object();
  // Without a configured key the keyword is still present, as null, so the client sees an explicit
  // null rather than no keyword.
  kwargs[oai::Key::API_KEY] = options_.api_key ? Json(options_.api_key->get_secret_value()) : Json(nullptr);
  kwargs[oai::Key::TIMEOUT] = utils::timeout_json(retry_config());
  kwargs[oai::Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  // A model keyword named like one of the three replaces it where it stands.
  for (const auto& [key, value] : options_.model_kwargs.values().items()) kwargs[key] = value;
  // The keywords are stored before the base class's step runs, so that step and create_client find
  // the merged set. With model_kwargs of {"timeout": 5}, the stored timeout is 5 and not the one
  // derived from the retry configuration.
  set_client_kwargs(std::move(kwargs));
  PersistentClientDMInvoker::initialize_provider();
}

// HTTP clients are live objects held as handles, not JSON values, so they are laid over the
// arguments separately from the ordinary keywords. The order of the three steps sets the
// precedence.
std::shared_ptr<client_management::ManagedClient> OpenAIDMInvoker::create_client() {
  using HttpClientPtr = std::shared_ptr<zintra_clients::transport::HttpClient>;
  Kwargs arguments;
  if (const auto& http_client = client_config()->http_client())
    arguments.set_handle(oai::Key::HTTP_CLIENT, HttpClientPtr(http_client));
  for (const auto& [key, value] : client_kwargs().items()) {
    // A JSON value under a name that already holds an HTTP client is skipped; updating it would
    // put plain data where the configured client stands.
    if (arguments.handle<HttpClientPtr>(key)) continue;
    arguments.update(key, value);
  }
  // A caller's HTTP client among the model keywords wins over the configuration's.
  for (const auto& key : options_.model_kwargs.keys())
    if (const auto* client = options_.model_kwargs.handle<HttpClientPtr>(key)) arguments.set_handle(key, *client);
  std::shared_ptr<AsyncOpenAI> client = AsyncOpenAI::from_kwargs(arguments);
  return std::make_shared<client_management::HookedClient<AsyncOpenAI>>(std::move(client));
}

Task<schema::DMOutput> OpenAIDMInvoker::do_invoke(schema::DMInput dm_input) {
  // The lambda refers to dm_input by reference. That holds because dm_input is a by-value
  // parameter kept in this coroutine's frame, which stays suspended at the co_await below until
  // the call ends. Formatting happens inside the lambda, so a faulty state or question is reported
  // only once a client has been obtained.
  auto call = [this, &dm_input](std::shared_ptr<client_management::ManagedClient> client) -> Task<Json> {
    AsyncOpenAI& openai = openai_client(client);
    // The state first: when both are faulty, the state's error is the one raised.
    Json input = format_state(dm_input.state);
    Json questions = format_questions(dm_input.questions);
    // Hyperparameters that are absent or not an object add nothing to the request.
    Kwargs params = dm_input.hyperparameters && dm_input.hyperparameters->is_object()
                        ? Kwargs::from_json(*dm_input.hyperparameters)
                        : Kwargs{};
    auto created = openai.decisions().create(Json(model_name()), std::move(input), std::move(questions), std::move(params));
    co_return co_await std::move(created);
  };
  auto pending = get_client(std::move(call));
  Json response = co_await std::move(pending);
  co_return process_output(response);
}

}  // namespace zintra_ridizirad::dm_invoker

ZINTRA_REGISTER_DM_INVOKER(OpenAIDMInvoker)
