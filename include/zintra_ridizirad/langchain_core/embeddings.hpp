#pragma once
// LangChain's embeddings interface: a model that turns documents and queries into vectors. A class
// implements the blocking forms; the asynchronous ones run them on the worker pool unless the class
// has its own.
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"

namespace zintra_ridizirad::langchain_core {

class Embeddings : public utils::LangChainModel, public std::enable_shared_from_this<Embeddings> {
 public:
  virtual std::vector<std::vector<double>> embed_documents(const std::vector<std::string>& texts) = 0;
  virtual std::vector<double> embed_query(const std::string& text) = 0;
  // The blocking forms through asyncify; the model is kept alive (shared_from_this when it is
  // owned by a shared_ptr) until they return. `kwargs` are the call's keyword arguments, which a
  // model class may take (embedding settings of its provider); the blocking forms take none, so
  // the default refuses any with TypeError "Embeddings.aembed_documents() got an unexpected keyword argument".
  virtual zintra_core::Task<std::vector<std::vector<double>>> aembed_documents(std::vector<std::string> texts,
                                                                                zintra_core::Kwargs kwargs = {});
  virtual zintra_core::Task<std::vector<double>> aembed_query(std::string text);
};

}  // namespace zintra_ridizirad::langchain_core
