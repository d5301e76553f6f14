#pragma once
// The LangChain side of the EM invokers: EMInvokerEmbeddings, an EM invoker offered as a LangChain
// embeddings model.
#include "zintra_ridizirad/em_invoker/langchain/em_invoker_embeddings.hpp"
