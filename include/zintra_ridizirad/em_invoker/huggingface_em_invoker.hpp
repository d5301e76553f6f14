#pragma once
// HuggingFaceEMInvoker: text embeddings through HuggingFace feature extraction, on the
// "hf-inference" provider or a dedicated text-embeddings deployment (model_kwargs "base_url").
// Texts only; a tuple needs a vector fuser. One request per text, the requests of a batch in
// flight together (bounded by the transport's connections per host), vectors in text order.
//
//   auto invoker = HuggingFaceEMInvoker::create({.model_name = "sentence-transformers/all-MiniLM-L6-v2"});
//   Vector v = co_await invoker->invoke("hello");   // the key from HF_TOKEN
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_clients::huggingface {
class AsyncInferenceClient;
}

namespace zintra_ridizirad::em_invoker {

class HuggingFaceEMInvoker final : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Unset or empty: HF_TOKEN. Neither: RidiziradValueError "The API key is missing. ...".
    std::optional<zintra_core::SecretStr> api_key;
    // Further client keywords (timeout, headers, base_url, provider, bill_to); copied. "model" or
    // "token" there raises the client's duplicate-keyword TypeError.
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  HuggingFaceEMInvoker(Passkey key, Options options);
  ~HuggingFaceEMInvoker() override;
  static std::shared_ptr<HuggingFaceEMInvoker> create(Options options);
  // model_name (required), api_key, model_kwargs and the common keywords; any other raises
  // TypeError "HuggingFaceEMInvoker.__init__() got an unexpected keyword argument 'x'".
  static std::shared_ptr<HuggingFaceEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  const zintra_core::Kwargs& model_kwargs() const noexcept { return model_kwargs_; }

  // Closes the client's pooled connections; the invoker stays usable.
  zintra_core::Task<void> release_resources() override;

 protected:
  void initialize_provider() override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

 private:
  zintra_core::SecretStr key_;
  zintra_core::Kwargs model_kwargs_;
  std::shared_ptr<zintra_clients::huggingface::AsyncInferenceClient> client_;
};

}  // namespace zintra_ridizirad::em_invoker
