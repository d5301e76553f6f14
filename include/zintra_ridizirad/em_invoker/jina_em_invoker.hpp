#pragma once
// JinaEMInvoker: embeddings through the Jina AI embeddings HTTP API, one request per batch. Texts,
// and images on the multimodal models (MULTIMODAL_MODELS); a tuple needs a vector fuser. The key
// is `api_key`, else JINA_API_KEY.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

namespace json_http {
class Client;
}

// The models that embed images, compared exactly.
const std::set<std::string>& jina_multimodal_models();

class JinaEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::optional<zintra_core::SecretStr> api_key;
    std::string base_url = "https://api.jina.ai/v1";
    // Extra top-level body fields of every request, winning over the hyperparameters; copied.
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  JinaEMInvoker(Passkey key, Options options);
  ~JinaEMInvoker() override;
  static std::shared_ptr<JinaEMInvoker> create(Options options);
  static std::shared_ptr<JinaEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

 protected:
  void initialize_provider() override;
  zintra_core::Json parse_text(const std::string& content) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

 private:
  std::string base_url_;
  zintra_core::SecretStr api_key_;
  zintra_core::Kwargs model_kwargs_;
  bool is_multimodal_ = false;
  std::unique_ptr<json_http::Client> client_;
};

}  // namespace zintra_ridizirad::em_invoker
