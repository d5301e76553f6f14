#pragma once
// [BETA] VozaDuruDMInvoker: decisions through the VozaDuru decision API's System One call, one
// call per attempt through our VozaDuru client layer (zintra_clients/vozaduru/client.hpp, which
// documents the wire and its fake: tests/support/systemone_fake.hpp).
//
//   auto invoker = VozaDuruDMInvoker::create({.model_name = "jev-latest"});
//   auto output = co_await invoker->invoke(state, {{"refund", DMQuestion::noul("Refund?")}});
//
// Supports structured state with text and inline images, noul, choice and score questions whose
// instructions and criteria may hold inline images, the shared retry and timeout policy, and an
// ephemeral (default) or persistent client through ClientConfig.
//
// Construction (create): the key (the argument, else VOZADURU_API_KEY) before anything else, then
// the optional-package check, then the base steps; client_kwargs() are {"api_key", "base_url":
// VOZADURU_BASE_URL(), "model", "retry": {"max_retries": 0}, "timeout": the retry configuration's}
// with `model_kwargs` laid over them (a key already there keeps its place; `verify=True` is
// dropped, and an HTTP setting the client cannot honour, such as `verify=False`, `proxy`, `http2`
// or `limits`, raises RidiziradValueError naming it and why). An injected HTTP client is added
// when a client is built, never to client_kwargs().
//
// A request holding an attachment anywhere (state, instructions, criteria) gets the header
// "VozaDuru-Danger-Zone-Images: true" among its extra headers (any other spelling of that header
// the caller gave is dropped; the caller's mapping is not changed), unless send_image_header() is
// false. An invoker of this class itself (not of a subclass, whose hooks may read or change
// them) sends the state's images without formatting their data URLs: the body writer encodes
// them from the attachments as it sends, the same bytes. The client is released before the reply
// is translated. Errors of the call are the
// client layer's, classified by the VozaDuru extractor.
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/dm_invoker/persistent_client_dm_invoker.hpp"

namespace zintra_ridizirad::dm_invoker {

inline constexpr const char* VOZADURU_API_KEY_ENV_VAR = "VOZADURU_API_KEY";
inline constexpr const char* VOZADURU_IMAGES_HEADER = "VozaDuru-Danger-Zone-Images";
// The service's real host is not known here, and a guessed host that someone else could own would
// receive API keys: without the VOZADURU_BASE_URL environment variable the base URL is a
// placeholder under the reserved ".invalid" domain, which never resolves.
inline constexpr const char* VOZADURU_BASE_URL_PLACEHOLDER = "https://api.vozaduru.invalid";
// The base URL of the VozaDuru decision API: the VOZADURU_BASE_URL environment variable when set,
// else the placeholder. `model_kwargs` "base_url" overrides both.
std::string VOZADURU_BASE_URL();

class VozaDuruDMInvoker : public PersistentClientDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Empty or unset: the VOZADURU_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    DMInvokerOptions common;
    // Further client keywords, taking precedence over the invoker's own.
    zintra_core::Json model_kwargs = zintra_core::json_object();
  };

  VozaDuruDMInvoker(Passkey key, Options options, zintra_core::SecretStr api_key);

  // RidiziradValueError "The API key is missing. ..." before anything else when no key is found.
  static std::shared_ptr<VozaDuruDMInvoker> create(Options options);
  // Keywords: model_name (required), api_key, default_hyperparameters, retry_config,
  // client_config, model_kwargs.
  static std::shared_ptr<VozaDuruDMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  static const DMInvokerClassInfo& info();
  const DMInvokerClassInfo& class_info() const override { return info(); }
  std::string model_provider() const override;
  // Whether a request holding attachments gets the image opt-in header.
  virtual bool send_image_header() const { return true; }

 protected:
  // For a subclass that answers for another provider.
  VozaDuruDMInvoker(Passkey key, schema::ModelId model_id, DMInvokerOptions common, zintra_core::Json model_kwargs,
                    zintra_core::SecretStr api_key);

  // The client keywords (the key, client_base_url(), the model, no retry of the client's own, the
  // retry configuration's timeout) with the caller's model keywords laid over them; a setting the
  // client cannot honour is refused naming class_name().
  void initialize_provider() override;
  // The API root the client keywords name: VOZADURU_BASE_URL().
  virtual std::string client_base_url() const;
  // A HookedClient around an AsyncVozaDuruClient built from client_kwargs() and the injected
  // HTTP client.
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) override;

  // format_content() of the state.
  zintra_core::Json format_state(const schema::DMContent& state) const override;
  // The library's Noul/Choice/Score wire form; the name is the key of the questions mapping.
  zintra_core::Json format_question(const std::string& name, const schema::DMQuestion& question) const override;
  // The value with every attachment replaced by an Image of its bytes; keys unchanged.
  virtual zintra_core::Json format_content(const schema::DMValue& value) const;

  schema::DMAnswers process_answers(const zintra_core::Json& response) const override;
  // The record of the answer's "type", validated from the whole answer; a score answer's level
  // names become integers by the lax int rule first.
  virtual schema::DMAnswer process_answer(const zintra_core::Json& answer) const;
  // Never none: the "input_tokens" and "output_tokens" totals, 0 when absent, null or zero.
  std::optional<schema::TokenUsage> process_usage(const zintra_core::Json& response) const override;
  // "provider" when not empty; "is_byok" when a bool.
  zintra_core::Json process_metadata(const zintra_core::Json& response) const override;

  // Whether the value holds an attachment (mapping values, sequence items; never keys).
  virtual bool has_attachments(const schema::DMValue& value) const;
  // A copy of the request options, with the image opt-in header when `has_attachments` and
  // send_image_header().
  virtual zintra_core::Json build_request_kwargs(const std::optional<zintra_core::Json>& options,
                                                 bool has_attachments) const;
  // The response's field when it is not null, else the raw body's (null when the raw body is
  // no mapping or lacks it).
  virtual zintra_core::Json response_field(const zintra_core::Json& response, const std::string& field) const;

  const zintra_core::Json& model_kwargs() const noexcept { return model_kwargs_; }
  const zintra_core::SecretStr& api_key() const noexcept { return api_key_; }

 private:
  // The client options read from the last client keywords and HTTP client, reused while both
  // stay the same (invoker.cpp).
  struct ClientOptionsCache;

  zintra_core::Json model_kwargs_;
  zintra_core::SecretStr api_key_;
  std::shared_ptr<ClientOptionsCache> client_options_cache_;
};

}  // namespace zintra_ridizirad::dm_invoker
