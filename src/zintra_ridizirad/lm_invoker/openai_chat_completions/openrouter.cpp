// OpenRouterLMInvoker: the chat-completions invoker at OpenRouter's endpoint, with provider
// routing, the web-search plug-in and URL citations.
#include "zintra_clients/openai/client.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/lm_invoker/openrouter_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openrouter_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openrouter.hpp"
#include "zintra_ridizirad/utils/openrouter.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace orr = openrouter;
using zintra_core::Json;
using zintra_core::Kwargs;

// Starts from a copy of the base class's record and changes only the name and the native tools, so
// the other entries follow the base. The function-local static runs the lambda once, on the first
// call, and later calls return the same object.
const LMInvokerClassInfo& OpenRouterLMInvoker::info() {
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAIChatCompletionsLMInvoker::info();
    info.class_name = "OpenRouterLMInvoker";
    info.supported_native_tools = {schema::NativeToolType::WEB_SEARCH};
    return info;
  }();
  return record;
}

namespace {

// Used in the constructor's initializer list, so the base class is built with a null content
// policy, whatever the caller's common options held.
LMInvokerOptions without_content_policy(LMInvokerOptions common) {
  common.content_policy = nullptr;
  return common;
}

}  // namespace

// The base initializer copies options.model_name and moves options.common out, so the body may use
// only the other members of options.
OpenRouterLMInvoker::OpenRouterLMInvoker(Passkey key, Options options)
    : OpenAIChatCompletionsLMInvoker(key,
                                     schema::ModelId{schema::ModelProvider::OPENROUTER, options.model_name, std::nullopt},
                                     without_content_policy(std::move(options.common)), options.include_raw_response) {
  set_client_settings({.api_key = resolve_api_key(options.api_key, "OPENROUTER_API_KEY"),
                       .base_url = fixed_endpoint(OPENROUTER_URL),
                       .model_kwargs = std::move(options.model_kwargs)});
  // Before the built-in configuration, which reads it.
  provider_config_ = utils::build_openrouter_provider_config(options.provider);
}

std::shared_ptr<OpenRouterLMInvoker> OpenRouterLMInvoker::create(Options options) {
  return make<OpenRouterLMInvoker>(std::move(options));
}

std::shared_ptr<OpenRouterLMInvoker> OpenRouterLMInvoker::from_kwargs(const Kwargs& kwargs) {
  constexpr std::string_view name = "OpenRouterLMInvoker";
  KeywordBasics basics = read_keyword_basics(kwargs, name, {"provider", "include_raw_response"}, {"content_policy"});
  // A missing "provider" becomes JSON null, which the constructor hands on to
  // build_openrouter_provider_config.
  Options options{.model_name = std::move(basics.model_name),
                  .api_key = std::move(basics.api_key),
                  .provider = kwargs.find("provider").value_or(Json(nullptr)),
                  .model_kwargs = std::move(basics.model_kwargs)};
  // A value that is not a boolean is passed over without an error, and the option keeps its
  // default.
  if (auto raw = kwargs.find("include_raw_response"); raw && raw->is_boolean()) options.include_raw_response = raw->get<bool>();
  options.common = LMInvokerOptions::from_kwargs(kwargs, name);
  return create(std::move(options));
}

// The tool's own type is not looked at: each one is written as a web search, the single native
// tool that info() lists. The parameters member appears only when the tool has keyword arguments.
Json OpenRouterLMInvoker::format_native_tool(const schema::NativeTool& native_tool) {
  Json entry = Json{{orr::Key::TYPE, orr::InputType::WEB_SEARCH}};
  if (!native_tool.kwargs.values().empty()) entry[orr::Key::PARAMETERS] = native_tool.kwargs.values();
  return entry;
}

// The base has to run first, because it builds the configuration that is copied, extended and
// stored back here.
void OpenRouterLMInvoker::build_config() {
  OpenAIChatCompletionsLMInvoker::build_config();
  Kwargs config = builtin_config();
  if (!native_tools().empty()) {
    // Native tools are appended to the tools the base has already put in; starting from a new
    // array would drop those.
    Json tools = config.find(orr::Key::TOOLS).value_or(Json::array());
    for (const auto& native_tool : native_tools()) tools.push_back(format_native_tool(native_tool));
    config.update(orr::Key::TOOLS, std::move(tools));
  }
  if (provider_config_.is_object() && !provider_config_.empty()) {
    // Existing extra_body entries are kept and only the provider member is replaced.
    // OpenRouterBatchOperations::do_create takes this member out again for batch requests.
    Json extra_body = config.find(orr::Key::EXTRA_BODY).value_or(Json::object());
    extra_body[orr::Key::PROVIDER] = provider_config_;
    config.update(orr::Key::EXTRA_BODY, std::move(extra_body));
  }
  set_builtin_config(std::move(config));
}

// Serves both reply forms: the standard path passes a whole completion, the streaming path passes
// each chunk with a separate output that gathers the citations until the stream ends.
void OpenRouterLMInvoker::process_citations(const Json& response, schema::LMOutput& output) const {
  std::vector<zintra_core::schema::Chunk> citations;
  auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array()) return;
  for (const Json& choice : *choices) {
    if (!choice.is_object()) continue;
    const Json* item = nullptr;
    // A null or empty message falls through to the delta. A message of any other non-object type
    // is still chosen here, and the check below then skips that choice.
    if (auto message = choice.find(orr::Key::MESSAGE); message != choice.end() && !message->is_null() && !message->empty())
      item = &*message;
    else if (auto delta = choice.find(orr::Key::DELTA); delta != choice.end())
      item = &*delta;
    if (!item || !item->is_object()) continue;
    auto annotations = item->find(orr::Key::ANNOTATIONS);
    if (annotations == item->end() || !annotations->is_array()) continue;
    for (const Json& annotation : *annotations) {
      if (!annotation.is_object()) continue;
      // An annotation without a type is kept, with null in the type's place, and the whole
      // annotation goes along as the second argument.
      auto type = annotation.find(orr::Key::TYPE);
      citations.emplace_back(type == annotation.end() ? Json(nullptr) : *type, annotation);
    }
  }
  if (!citations.empty()) output.add_citation(std::move(citations));
}

std::unique_ptr<operations::batch_operations::BatchOperations> OpenRouterLMInvoker::make_batch_operations() {
  return std::make_unique<operations::batch_operations::OpenRouterBatchOperations>(*this);
}

// Runs the call on the raw OpenAI client behind the managed one. The static cast is unchecked, so
// it relies on get_client handing this invoker a HookedClient of AsyncOpenAI.
zintra_core::Task<Json> OpenRouterLMInvoker::with_client(
    std::function<zintra_core::Task<Json>(zintra_clients::openai::AsyncOpenAI&)> call) {
  // The coroutine captures `call` by reference. Both `call` and this named lambda live in the
  // outer coroutine's frame until its await has finished; a temporary lambda would end with the
  // statement that starts the task.
  auto scoped = [&](std::shared_ptr<client_management::ManagedClient> managed) -> zintra_core::Task<Json> {
    auto& client =
        *std::static_pointer_cast<client_management::HookedClient<zintra_clients::openai::AsyncOpenAI>>(managed)->raw_client();
    auto running = call(client);
    Json reply = co_await std::move(running);
    co_return reply;
  };
  auto running = get_client(scoped);
  Json reply = co_await std::move(running);
  co_return reply;
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(OpenRouterLMInvoker)
