// LangChainEMInvoker: the choice and construction of the model, and the one batch call.
#include "zintra_ridizirad/em_invoker/langchain_em_invoker.hpp"

#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
#include "zintra_ridizirad/em_invoker/schema/langchain.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"
#include "../utils/langchain_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

namespace lc = langchain_core;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

// Adapts a LangChain embeddings model to the EM invoker interface. Construction runs from
// from_kwargs through create to the public constructor, where prepare loads the model and the
// private constructor hands its id to the base and keeps the model. Each do_invoke then unpacks
// its batch into strings and makes one aembed_documents call on that model.
constexpr const char* kClassName = "LangChainEMInvoker";

// The registry holds chat models and embeddings alike; only an embeddings class may reach the
// batch call.
std::shared_ptr<lc::Embeddings> load_embeddings(const std::string& model_class_path, const std::string& model_name,
                                                const Kwargs& model_kwargs) {
  auto model = utils::load_langchain_model(model_class_path, model_name, model_kwargs);
  // The cast shares ownership with the loaded model and gives null for a model of another kind,
  // which becomes a TypeError naming the class path and the class found.
  auto embeddings = std::dynamic_pointer_cast<lc::Embeddings>(model);
  if (!embeddings)
    throw zintra_core::TypeError(zintra_core::pyfmt::repr(model_class_path) +
                                 " is not an embeddings model: Embeddings expected, got " + model->class_name() + ".");
  return embeddings;
}

}  // namespace

struct LangChainEMInvoker::Prepared : utils::PreparedLangChainModel<lc::Embeddings> {};

const EMInvokerClassInfo& LangChainEMInvoker::info() {
  static const EMInvokerClassInfo record{.class_name = kClassName};
  return record;
}

LangChainEMInvoker::Prepared LangChainEMInvoker::prepare(Options& options) {
  // The braces initialize the base part of Prepared, which has no members of its own.
  return {utils::prepare_langchain_model<lc::Embeddings>(options, build_retry_config, load_embeddings)};
}

// The order in which the arguments are evaluated does not matter: std::move is only a cast and the
// target takes Options by rvalue reference, so nothing leaves options until prepare has returned.
// A by-value parameter there could empty it first.
LangChainEMInvoker::LangChainEMInvoker(Passkey key, Options options)
    : LangChainEMInvoker(key, prepare(options), std::move(options)) {}

LangChainEMInvoker::LangChainEMInvoker(Passkey key, Prepared prepared, Options&& options)
    : BaseEMInvoker(key, std::move(prepared.model_id), std::move(options.common)),
      model_(std::move(prepared.model)),
      model_kwargs_(std::move(prepared.model_kwargs)) {}

std::shared_ptr<LangChainEMInvoker> LangChainEMInvoker::create(Options options) {
  return make<LangChainEMInvoker>(std::move(options));
}

std::shared_ptr<LangChainEMInvoker> LangChainEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, kClassName, {"model", "model_class_path", "model_name", "model_kwargs"});
  Options options;
  utils::read_langchain_options<lc::Embeddings>(kwargs, kClassName, options);
  options.common = read.common();
  return create(std::move(options));
}

// An empty batch still reaches the model, as an empty list.
zintra_core::Task<std::vector<Vector>> LangChainEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  // The base validation lets texts alone through (no attachment kind is supported), and the base
  // formatting leaves them as they are.
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& entry : batch) {
    const auto* content = std::get_if<EMContent>(&entry);
    // Both lookups must succeed: the entry holds an EMContent and that content holds a string. One
    // failure throws before the model is called, so with a text followed by an attachment nothing
    // is embedded.
    const auto* text = content ? std::get_if<std::string>(content) : nullptr;
    if (!text) throw exceptions::RidiziradTypeError("LangChainEMInvoker embeds texts only.");
    texts.push_back(*text);
  }
  auto call = model_->aembed_documents(std::move(texts), hyperparameters);
  co_return co_await std::move(call);
}

}  // namespace zintra_ridizirad::em_invoker

ZINTRA_REGISTER_EM_INVOKER(LangChainEMInvoker)
