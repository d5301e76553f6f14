// LiteLLMLMInvoker: the chat-completions invoker's formatting and output reading over LiteLLM's
// completion calls, reached through a LiteLLM proxy.
#include "zintra_ridizirad/lm_invoker/litellm_lm_invoker.hpp"

#include "zintra_clients/litellm/client.hpp"
#include "zintra_core/utils/imports.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
namespace litellm = zintra_clients::litellm;

const LMInvokerClassInfo& LiteLLMLMInvoker::info() {
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAIChatCompletionsLMInvoker::info();
    info.class_name = "LiteLLMLMInvoker";
    info.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE};
    return info;
  }();
  return record;
}

// Whether a client configuration was given is read before the shared initialisation consumes the
// options (it fills in a default one): a default configuration passed on purpose counts as given.
LiteLLMLMInvoker::LiteLLMLMInvoker(Passkey key, Options options)
    : LiteLLMLMInvoker(key, options.common.client_config != nullptr, std::move(options)) {}

LiteLLMLMInvoker::LiteLLMLMInvoker(Passkey key, bool client_config_given, Options&& options)
    : OpenAIChatCompletionsLMInvoker(key, schema::ModelId{schema::ModelProvider::LITELLM, options.model_id, std::nullopt},
                                     std::move(options.common)),
      client_config_given_(client_config_given) {}

std::shared_ptr<LiteLLMLMInvoker> LiteLLMLMInvoker::create(Options options) {
  return make<LiteLLMLMInvoker>(std::move(options));
}

std::shared_ptr<LiteLLMLMInvoker> LiteLLMLMInvoker::from_kwargs(const Kwargs& kwargs) {
  constexpr std::string_view name = "LiteLLMLMInvoker";
  KeywordBasics basics =
      read_keyword_basics(kwargs, name, KeywordShape{.model = "model_id", .api_key = false, .model_kwargs = false}, {});
  return create({.model_id = std::move(basics.model_name), .common = LMInvokerOptions::from_kwargs(kwargs, name)});
}

zintra_core::Task<void> LiteLLMLMInvoker::release_resources() { co_return; }

void LiteLLMLMInvoker::initialize_provider() {
  if (client_config_given_)
    logger().warning(
        "client_config is not supported by 'LiteLLMLMInvoker', since it invokes the model via `litellm.acompletion` "
        "rather than through a managed client. Ignoring client_config.");
  zintra_core::utils::check_optional_packages("litellm", {"litellm"});
  // The proxy is how LiteLLM exists here: without its address no call could ever be made, and a
  // connection error at call time would only be retried in vain.
  if (!litellm::proxy_api_base())
    throw zintra_core::ImportError(
        "LiteLLMLMInvoker reaches LiteLLM through a LiteLLM proxy, but the 'LITELLM_PROXY_API_BASE' environment "
        "variable is not set. Set it to the proxy's base URL and retry.");
}

zintra_core::Task<schema::LMOutput> LiteLLMLMInvoker::do_invoke(Json messages, const Kwargs& config,
                                                                output_transformer::OutputTransformerChain* streamer,
                                                                bool stream) {
  const bool streaming = stream && streamer;
  // acompletion(model=..., messages=..., stream=..., **config): a repeated keyword is Python's
  // TypeError, before anything is sent.
  Kwargs params;
  params.set_function_name("acompletion");
  params.set("model", model_name());
  params.set("messages", std::move(messages));
  params.set("stream", streaming);
  for (const auto& key : config.keys()) {
    if (auto value = config.find(key)) params.set(key, std::move(*value));
  }
  Json model = *params.pop("model");
  Json request_messages = *params.pop("messages");
  params.pop("stream");
  if (!streaming) {
    auto calling = litellm::completion(std::move(model), std::move(request_messages), std::move(params));
    Json response = co_await std::move(calling);
    co_return process_standard_output(response);
  }
  auto opening = litellm::completion_stream(std::move(model), std::move(request_messages), std::move(params));
  auto chunks = co_await std::move(opening);
  auto processing = process_streaming_output(*chunks, *streamer);
  schema::LMOutput output = co_await std::move(processing);
  // The cut stream under LiteLLM's name (an openai.APIConnectionError still), which LiteLLM's
  // extractor knows as a retryable connection failure.
  std::exception_ptr cut;
  try {
    raise_if_cut_stream(*chunks, output);
  } catch (...) {
    cut = litellm::map_error(std::current_exception());
  }
  if (cut) std::rethrow_exception(cut);
  co_return output;
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(LiteLLMLMInvoker)
