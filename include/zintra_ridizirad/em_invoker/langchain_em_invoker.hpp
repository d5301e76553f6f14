#pragma once
// LangChainEMInvoker: the EM invoker that embeds texts through a LangChain embeddings model
// (langchain_core::Embeddings), the caller's instance or one built from a registered class path.
//
//   auto invoker = LangChainEMInvoker::create({.model = my_embeddings});
//   auto invoker = LangChainEMInvoker::create({.model_class_path = "my_pkg.embeddings.MyEmbeddings",
//                                              .model_name = "my-model"});
//   std::vector<Vector> vectors = co_await invoker->invoke({"first", "second"});
//
// Texts only: the base refuses attachments, and a tuple needs a vector fuser. One
// aembed_documents call per batch, with the call's hyperparameters as its keyword arguments. The
// invoker keeps no client: the model is held for the invoker's life and never closed by it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/langchain_core/embeddings.hpp"

namespace zintra_ridizirad::em_invoker {

class LangChainEMInvoker final : public BaseEMInvoker {
 public:
  struct Options {
    // The embeddings model; when given, the class path, name and keyword arguments are not used.
    std::shared_ptr<langchain_core::Embeddings> model;
    // "<package>.<class>" of a registered embeddings class, built with `model_name` as its "model"
    // keyword and `model_kwargs`.
    std::optional<std::string> model_class_path;
    std::optional<std::string> model_name;
    // Further keyword arguments of the built class. The class gets a copy with "timeout" (the
    // retry configuration's, null when it has none) and "max_retries" 0 set over the caller's:
    // retries and time limits are the invoker's.
    std::optional<zintra_core::Kwargs> model_kwargs;
    EMInvokerOptions common;
  };

  // RidiziradValueError "Either `model` or `model_class_path` with `model_name` must be provided.
  // Provide one of them and retry." without a model or both of the path and the name; the loader's
  // errors unchanged ("Invalid format: ...", ImportError, the class's own); TypeError when the
  // registered class is not an embeddings model; parse_model_data's error for a model whose dump
  // holds no name.
  static std::shared_ptr<LangChainEMInvoker> create(Options options);
  // The keyword form (build_em_invoker): model (a handle of shared_ptr<langchain_core::Embeddings>),
  // model_class_path, model_name, model_kwargs (mapping or Kwargs handle) and the common keywords.
  // Unknown keywords raise TypeError "LangChainEMInvoker.__init__() got an unexpected keyword
  // argument 'x'".
  static std::shared_ptr<LangChainEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  LangChainEMInvoker(Passkey key, Options options);

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  const std::shared_ptr<langchain_core::Embeddings>& model() const noexcept { return model_; }
  // The keyword arguments a class built from a path received (with "timeout" and "max_retries");
  // made also when a model was given, and then unused.
  const zintra_core::Kwargs& model_kwargs() const noexcept { return model_kwargs_; }

 protected:
  // aembed_documents(texts, hyperparameters): one call for the batch, its result as it is (the
  // road checks the count).
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

 private:
  struct Prepared;
  LangChainEMInvoker(Passkey key, Prepared prepared, Options&& options);
  static Prepared prepare(Options& options);

  std::shared_ptr<langchain_core::Embeddings> model_;
  zintra_core::Kwargs model_kwargs_;
};

}  // namespace zintra_ridizirad::em_invoker
