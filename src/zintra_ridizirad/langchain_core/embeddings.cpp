#include "zintra_ridizirad/langchain_core/embeddings.hpp"

#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_ridizirad::langchain_core {

namespace {
// The model itself, kept alive while the pool runs its blocking form; a model not owned by a
// shared_ptr is the caller's to keep.
std::shared_ptr<Embeddings> keep_alive(Embeddings& model) {
  auto owned = model.weak_from_this().lock();
  return owned ? owned : std::shared_ptr<Embeddings>(std::shared_ptr<Embeddings>(), &model);
}
}  // namespace

zintra_core::Task<std::vector<std::vector<double>>> Embeddings::aembed_documents(std::vector<std::string> texts,
                                                                                zintra_core::Kwargs kwargs) {
  kwargs.expect_only("Embeddings.aembed_documents", {});
  auto self = keep_alive(*this);
  auto job = zintra_core::concurrency::asyncify([self, texts = std::move(texts)] { return self->embed_documents(texts); })();
  co_return co_await std::move(job);
}

zintra_core::Task<std::vector<double>> Embeddings::aembed_query(std::string text) {
  auto self = keep_alive(*this);
  auto job = zintra_core::concurrency::asyncify([self, text = std::move(text)] { return self->embed_query(text); })();
  co_return co_await std::move(job);
}

}  // namespace zintra_ridizirad::langchain_core
