#pragma once
// An EM provider that answers at once, for the benchmarks of the invoker road and what runs above
// it (the adapter, the scripted baseline of a provider): one small vector per batch entry, or the
// same ready vectors for every call. Its steps and its provider hook are open to the benchmarks,
// which await do_invoke() directly as the road's baseline.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_bench {

class InstantEMInvoker final : public zintra_ridizirad::em_invoker::BaseEMInvoker {
 public:
  using EMBatch = zintra_ridizirad::em_invoker::EMBatch;
  using EMInvokerOptions = zintra_ridizirad::em_invoker::EMInvokerOptions;
  using Vector = zintra_ridizirad::schema::Vector;

  // {0.5, 0.25} for each entry.
  static std::shared_ptr<InstantEMInvoker> create(EMInvokerOptions options = {}) {
    return make<InstantEMInvoker>(default_model(), std::move(options), std::nullopt);
  }
  // `vectors` for every call, whatever its batch.
  static std::shared_ptr<InstantEMInvoker> answering(std::vector<Vector> vectors,
                                                     zintra_ridizirad::schema::ModelId model_id = default_model()) {
    return make<InstantEMInvoker>(std::move(model_id), EMInvokerOptions{}, std::move(vectors));
  }

  InstantEMInvoker(Passkey key, zintra_ridizirad::schema::ModelId model_id, EMInvokerOptions options,
                   std::optional<std::vector<Vector>> vectors)
      : BaseEMInvoker(key, std::move(model_id), std::move(options)), vectors_(std::move(vectors)) {}

  static const zintra_ridizirad::em_invoker::EMInvokerClassInfo& info() {
    static const auto record = [] {
      auto info = base_class_info();
      info.class_name = "InstantEMInvoker";
      info.supported_attachments = {zintra_ridizirad::schema::AttachmentType::IMAGE};
      return info;
    }();
    return record;
  }
  const zintra_ridizirad::em_invoker::EMInvokerClassInfo& class_info() const override { return info(); }

  using BaseEMInvoker::fuse_vectors;
  using BaseEMInvoker::prepare_vector_fusion;
  using BaseEMInvoker::truncate_input;
  using BaseEMInvoker::truncate_string;

  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch, zintra_core::Kwargs) override {
    if (vectors_) co_return *vectors_;
    co_return std::vector<Vector>(batch.size(), Vector{0.5, 0.25});
  }

 private:
  static zintra_ridizirad::schema::ModelId default_model() {
    return {zintra_ridizirad::schema::ModelProvider::OPENAI, "embed-bench", std::nullopt};
  }

  std::optional<std::vector<Vector>> vectors_;
};

}  // namespace zintra_bench
