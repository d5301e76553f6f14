#pragma once
// VLLMEMInvoker: embeddings from a vLLM server's OpenAI-compatible endpoint in its chat-message
// form. Every item goes as one POST of a one-message conversation whose content lists the item's
// parts (text, image, audio), so a tuple of mixed modalities is embedded natively as one vector
// (with a vector fuser its members go one by one and are fused). The requests of a batch run
// concurrently, at most as many at a time as the client's connection limit.
//
//   auto invoker = VLLMEMInvoker::create({.model_name = "intfloat/e5-mistral-7b-instruct",
//                                         .base_url = "http://localhost:8000/v1"});
//   auto vector = co_await invoker->invoke("A text to embed");
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

namespace json_http {
class Client;
}

class VLLMEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // The server's OpenAI-compatible API ("http://host:8000/v1"); required.
    std::string base_url;
    // Sent as a bearer key when non-empty; no environment variable is read.
    std::optional<zintra_core::SecretStr> api_key;
    // Settings of the HTTP client, as httpx.AsyncClient takes them: "limits", "follow_redirects",
    // "params", "proxy", "verify" (a CA bundle path). Read at construction; copied.
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  VLLMEMInvoker(Passkey key, Options options);
  ~VLLMEMInvoker() override;
  static std::shared_ptr<VLLMEMInvoker> create(Options options);
  static std::shared_ptr<VLLMEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

 protected:
  void initialize_provider() override;
  EMBatch format_content(std::vector<EMContent> content) const override;
  zintra_core::Json parse_text(const std::string& content) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

 private:
  // What the client is built from once the base has its retry configuration (whose timeout the
  // client takes); the key and model_kwargs are not kept beyond that.
  std::string base_url_;
  std::optional<zintra_core::SecretStr> api_key_;
  zintra_core::Kwargs model_kwargs_;
  std::shared_ptr<json_http::Client> client_;
};

}  // namespace zintra_ridizirad::em_invoker
