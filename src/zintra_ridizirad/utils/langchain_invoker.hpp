#pragma once
// What the LangChain LM and EM invokers do alike, private to the library: reading the model
// object or its source from the keywords, and settling the model before the base steps run. Each
// invoker names only its model type (a chat model, an embeddings model) and how one is loaded.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"

namespace zintra_ridizirad::utils {

// Reads `model` (a handle of the invoker's model type; a JSON null is not given), then the model
// source, into the invoker's options.
template <class Model, class Options>
void read_langchain_options(const zintra_core::Kwargs& kwargs, std::string_view class_name, Options& options) {
  if (const auto* model = kwargs.handle<std::shared_ptr<Model>>("model")) {
    options.model = *model;
  } else if (auto value = kwargs.find("model"); value && !value->is_null()) {
    raise_wrong_argument_type(class_name, "model", *value);
  }
  auto source = read_langchain_model_source(kwargs, class_name);
  options.model_class_path = std::move(source.model_class_path);
  options.model_name = std::move(source.model_name);
  options.model_kwargs = std::move(source.model_kwargs);
}

// What construction settles before the base steps run.
template <class Model>
struct PreparedLangChainModel {
  std::shared_ptr<Model> model;
  zintra_core::Kwargs model_kwargs;
  schema::ModelId model_id;
};

// Checks the model source, settles the retry record (a model built from a path takes its
// timeout, and the base steps then use the very record), copies the caller's model keywords with
// that timeout (the caller's mapping keeps its own), and takes the given model or loads one with
// `load(class_path, model_name, model_kwargs)`.
template <class Model, class Options, class BuildRetryConfig, class Load>
PreparedLangChainModel<Model> prepare_langchain_model(Options& options, BuildRetryConfig build_retry_config,
                                                      Load load) {
  check_langchain_model_source(options.model != nullptr, options.model_class_path, options.model_name);
  options.common.retry_config = build_retry_config(options.common.retry_config);
  PreparedLangChainModel<Model> prepared;
  prepared.model_kwargs = langchain_model_kwargs(options.model_kwargs, options.common.retry_config->timeout);
  prepared.model = options.model ? options.model
                                 : load(*options.model_class_path, *options.model_name, prepared.model_kwargs);
  prepared.model_id = langchain_model_id(*prepared.model);
  return prepared;
}

}  // namespace zintra_ridizirad::utils
