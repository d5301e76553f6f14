#pragma once
// [BETA] OpenRouterDMInvoker: decision models hosted by OpenRouter, through the same System One
// call that the VozaDuru client layer makes (POST https://openrouter.ai/api/v1/systemone, the
// path of OpenRouter's official SDK), with OpenRouter's key and provider routing.
//
//   auto invoker = OpenRouterDMInvoker::create({.model_name = "vozaduru/jev-1.13", .provider = {"vozaduru"}});
//   auto output = co_await invoker->invoke(state, {{"refund", DMQuestion::noul("Refund?")}});
//
// Differences from VozaDuruDMInvoker: the key is the argument, else OPENROUTER_API_KEY (a key in
// `model_kwargs` alone does not count); `provider` (a name, a list of names, or a mapping of
// routing options) becomes the built-in option "provider" (build_openrouter_provider_config; any
// value but null adds it, even an empty one); every request option travels in the call's
// "extra_body", which the client layer merges into the body's top level, so "provider" and the
// caller's options land where OpenRouter reads them ("extra_headers", "state" or "questions"
// options are body members here, never call options); the state is plain JSON with each inline
// image as {"type": "image_url", "image_url": {"url": data URL}} (a lone image: a list of one);
// question instructions and criteria take no attachments; the VozaDuru image header is never sent.
//
// Noul criteria: OpenRouter's SDK schema asks for both "true" and "false", while a noul question
// may give one, none or {}. They are forwarded as given, so OpenRouter may answer such a question
// with a 400 (ProviderInvalidArgsError).
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"

namespace zintra_ridizirad::schema {
class Attachment;
}

namespace zintra_ridizirad::dm_invoker {

// OpenRouter's API root; the client layer adds "/v1/systemone".
inline constexpr const char* VOZADURU_OPENROUTER_BASE_URL = "https://openrouter.ai/api";
inline constexpr const char* OPENROUTER_API_KEY_ENV_VAR = "OPENROUTER_API_KEY";

class OpenRouterDMInvoker : public VozaDuruDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Empty or unset: the OPENROUTER_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    // Routing preferences: a provider name, a list of names (an "order"), or a mapping used as it is.
    zintra_core::Json provider;
    DMInvokerOptions common;
    // Further client keywords, taking precedence over the invoker's own.
    zintra_core::Json model_kwargs = zintra_core::json_object();
  };

  OpenRouterDMInvoker(Passkey key, Options options, zintra_core::SecretStr api_key, zintra_core::Json provider_config);

  // The key (RidiziradValueError "The API key is missing. ..."), the package check and the
  // provider configuration, then the construction steps.
  static std::shared_ptr<OpenRouterDMInvoker> create(Options options);
  // Keywords: model_name (required), api_key, provider, default_hyperparameters, retry_config,
  // client_config, model_kwargs.
  static std::shared_ptr<OpenRouterDMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  static const DMInvokerClassInfo& info();
  const DMInvokerClassInfo& class_info() const override { return info(); }
  std::string model_provider() const override;
  bool send_image_header() const override { return false; }

  // OpenRouter's provider preference object, or null.
  const zintra_core::Json& provider_config() const noexcept { return provider_config_; }

 protected:
  // {"provider": provider_config()} when it is not null; else empty.
  void build_config() override;
  // VOZADURU_OPENROUTER_BASE_URL.
  std::string client_base_url() const override;
  // The VozaDuru call on a copy of the record whose options are {"extra_body": the options, or
  // null when there are none}; the record received is never changed.
  zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) override;
  // A lone image: a list of its image part; anything else: serialize_state().
  zintra_core::Json format_state(const schema::DMContent& state) const override;
  // Texts through format_text(), images through format_attachment(), mappings and sequences
  // item by item, other scalars unchanged.
  virtual zintra_core::Json serialize_state(const schema::DMValue& value) const;
  virtual zintra_core::Json format_text(const std::string& content) const;
  // {"type": "image_url", "image_url": {"url": the attachment's data URL}}
  virtual zintra_core::Json format_attachment(const schema::Attachment& content) const;

 private:
  zintra_core::Json provider_config_;
};

}  // namespace zintra_ridizirad::dm_invoker
