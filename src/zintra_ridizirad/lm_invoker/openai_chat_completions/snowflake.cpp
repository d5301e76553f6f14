// SnowflakeLMInvoker: the chat-completions invoker at a Snowflake Cortex endpoint, with a
// programmatic access token, without reasoning and with images only.
#include "zintra_ridizirad/lm_invoker/snowflake_lm_invoker.hpp"

#include "../lm_keywords.hpp"

namespace zintra_ridizirad::lm_invoker {

// Starts from a copy of the base record, made once on first use, and overwrites the name and the
// attachment sets; the other fields keep the base's values.
const LMInvokerClassInfo& SnowflakeLMInvoker::info() {
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAIChatCompletionsLMInvoker::info();
    info.class_name = "SnowflakeLMInvoker";
    // Attachments and URL attachments are separate sets, so a type that should be accepted in both
    // forms has to be listed in both.
    info.supported_attachments = {schema::AttachmentType::IMAGE};
    info.supported_url_attachments = {schema::AttachmentType::IMAGE};
    return info;
  }();
  return record;
}

// The token is looked up in the member-initialiser, so a missing one fails before the shared
// initialisation does any work.
SnowflakeLMInvoker::SnowflakeLMInvoker(Passkey key, Options options)
    : SnowflakeLMInvoker(key, Token{resolve_api_key(options.api_key, "SNOWFLAKE_PAT")}, std::move(options)) {}

// Options comes by rvalue reference, so the delegating constructor's std::move only casts and
// moves nothing by itself. Its key lookup, in the same argument list, therefore reads an intact
// options.api_key in whatever order the arguments are evaluated.
SnowflakeLMInvoker::SnowflakeLMInvoker(Passkey key, Token token, Options&& options)
    : OpenAIChatCompletionsLMInvoker(key,
                                     schema::ModelId{schema::ModelProvider::SNOWFLAKE, options.model_name, options.base_url},
                                     detail::without_thinking(std::move(options.common))) {
  // The model id received a copy of options.base_url, which is why the original can be moved out
  // here.
  set_client_settings({.api_key = std::move(token.value),
                       .base_url = std::move(options.base_url),
                       .model_kwargs = std::move(options.model_kwargs)});
}

std::shared_ptr<SnowflakeLMInvoker> SnowflakeLMInvoker::create(Options options) {
  return make<SnowflakeLMInvoker>(std::move(options));
}

std::shared_ptr<SnowflakeLMInvoker> SnowflakeLMInvoker::from_kwargs(const zintra_core::Kwargs& kwargs) {
  constexpr std::string_view name = "SnowflakeLMInvoker";
  KeywordBasics basics =
      read_keyword_basics(kwargs, name, {"base_url"}, {"thinking", "input_transformer", "output_transformer"});
  // A missing and a mistyped base_url are told apart: no such key gives the "missing" message,
  // while a value such as 5 or null is present and gets the "wrong type" one. This check also
  // guarantees that the find below has something to dereference.
  if (!kwargs.contains("base_url"))
    throw zintra_core::TypeError(std::string(name) + ".__init__() missing 1 required positional argument: 'base_url'");
  auto base_url = kwargs.find("base_url");
  if (!base_url->is_string())
    throw zintra_core::TypeError(std::string(name) + ".__init__() got a value of the wrong type for 'base_url'");
  return create({.model_name = std::move(basics.model_name),
                 .base_url = base_url->get<std::string>(),
                 .api_key = std::move(basics.api_key),
                 .model_kwargs = std::move(basics.model_kwargs),
                 .common = LMInvokerOptions::from_kwargs(kwargs, name)});
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(SnowflakeLMInvoker)
