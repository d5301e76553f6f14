#pragma once
// BedrockEMInvoker: embeddings from AWS Bedrock models of three families, through InvokeModel of
// our AWS client layer (zintra_clients/aws/client.hpp): Cohere Embed (one request for the whole
// batch), Amazon Titan Embed and TwelveLabs Marengo (one request per item, one after another).
// Images only on Marengo models.
//
//   auto invoker = BedrockEMInvoker::create({.model_name = "amazon.titan-embed-text-v2:0"});
//   auto vectors = co_await invoker->invoke({"A text", "Another"});
//
// The family is decided at construction from the model name; the ARN of an application inference
// profile is first resolved to its model with GetInferenceProfile (a blocking call on the
// constructing thread). `model_name()` stays the name given, and so does every request's modelId.
// Each call opens its own runtime client from `session()` with `client_kwargs()`; a client
// configuration is ignored (with the base's warning). Credentials not given are left to the AWS
// layer's own lookup.
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/schema/bedrock.hpp"

namespace zintra_clients::aws {
class Session;
}

namespace zintra_ridizirad::em_invoker {

class BedrockEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    // A Bedrock model id, or the ARN of an application inference profile.
    std::string model_name;
    std::optional<std::string> access_key_id;
    std::optional<zintra_core::SecretStr> secret_access_key;
    // The region of the runtime client and of the profile lookup.
    std::string region_name = "us-east-1";
    // Further keywords of the runtime client ("endpoint_url", "config", ...); copied, its
    // "service_name" and "region_name" replaced by the invoker's.
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  // Decides the family (looking a profile up) before anything else is set up.
  BedrockEMInvoker(Passkey key, Options options);
  ~BedrockEMInvoker() override;
  static std::shared_ptr<BedrockEMInvoker> create(Options options);
  static std::shared_ptr<BedrockEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  bedrock_schema::ModelType model_type() const noexcept { return model_type_; }
  const zintra_clients::aws::Session& session() const;
  const zintra_core::Kwargs& client_kwargs() const noexcept { return client_kwargs_; }

 protected:
  void initialize_provider() override;
  zintra_core::Kwargs format_hyperparameters(zintra_core::Kwargs hyperparameters, bool is_list_input) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_text(const std::string& content) const override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

  // The family of a model name; an application-inference-profile ARN is resolved first.
  // RidiziradValueError for a name of no family (naming the resolved name). `timeout`: as for
  // get_ridizirad_profile_model (the constructor passes its retry configuration's).
  static bedrock_schema::ModelType get_model_type(const std::string& model_name,
                                                  const std::optional<std::string>& access_key_id,
                                                  const std::optional<zintra_core::SecretStr>& secret_access_key,
                                                  const std::string& region_name,
                                                  std::optional<double> timeout = std::nullopt);
  // The model name behind a profile ARN: the part after the first "/" of its first model's ARN.
  // RidiziradValueError when there is none; the lookup's own errors pass unchanged. The whole
  // lookup (connecting, sending, every read) ends within `timeout` seconds or raises TimeoutError
  // (nullopt: only the AWS layer's own per-read limits).
  static std::string get_ridizirad_profile_model(const std::string& model_name,
                                                 const std::optional<std::string>& access_key_id,
                                                 const std::optional<zintra_core::SecretStr>& secret_access_key,
                                                 const std::string& region_name,
                                                 std::optional<double> timeout = std::nullopt);

 private:
  BedrockEMInvoker(Passkey key, bedrock_schema::ModelType model_type, Options&& options);

  bedrock_schema::ModelType model_type_;
  std::optional<std::string> access_key_id_;
  std::optional<zintra_core::SecretStr> secret_access_key_;
  std::string region_name_;
  zintra_core::Kwargs model_kwargs_;
  std::shared_ptr<const zintra_clients::aws::Session> session_;
  zintra_core::Kwargs client_kwargs_;
};

}  // namespace zintra_ridizirad::em_invoker
