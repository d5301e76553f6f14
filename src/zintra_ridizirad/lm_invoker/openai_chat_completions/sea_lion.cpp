// SeaLionLMInvoker: the chat-completions invoker at SEA-LION's endpoint, without reasoning and
// without file attachments.
#include "zintra_ridizirad/lm_invoker/sea_lion_lm_invoker.hpp"

#include "../lm_keywords.hpp"

namespace zintra_ridizirad::lm_invoker {

// The record is built once, on the first call, from a copy of the base class's record, so whatever
// is not overwritten here carries over from the base. Initialisation of a function-local static is
// thread-safe, and callers share the one const object.
const LMInvokerClassInfo& SeaLionLMInvoker::info() {
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAIChatCompletionsLMInvoker::info();
    info.class_name = "SeaLionLMInvoker";
    // The assignment replaces the copied value instead of adding to it, so the base's attachment
    // types do not carry over.
    info.supported_attachments = {};
    return info;
  }();
  return record;
}

// The initialiser moves only options.common and copies the model name, so options.api_key and
// options.model_kwargs are still intact when the body reads them. Moving the whole of options any
// earlier would leave the body with emptied values.
SeaLionLMInvoker::SeaLionLMInvoker(Passkey key, Options options)
    : OpenAIChatCompletionsLMInvoker(key,
                                     schema::ModelId{schema::ModelProvider::SEA_LION, options.model_name, std::nullopt},
                                     detail::without_thinking(std::move(options.common))) {
  set_client_settings({.api_key = resolve_api_key(options.api_key, "SEA_LION_API_KEY"),
                       .base_url = fixed_endpoint(SEA_LION_URL),
                       .model_kwargs = std::move(options.model_kwargs)});
}

std::shared_ptr<SeaLionLMInvoker> SeaLionLMInvoker::create(Options options) {
  return make<SeaLionLMInvoker>(std::move(options));
}

std::shared_ptr<SeaLionLMInvoker> SeaLionLMInvoker::from_kwargs(const zintra_core::Kwargs& kwargs) {
  constexpr std::string_view name = "SeaLionLMInvoker";
  KeywordBasics basics = read_keyword_basics(kwargs, name, {}, {"thinking"});
  return create({.model_name = std::move(basics.model_name),
                 .api_key = std::move(basics.api_key),
                 .model_kwargs = std::move(basics.model_kwargs),
                 .common = LMInvokerOptions::from_kwargs(kwargs, name)});
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(SeaLionLMInvoker)
