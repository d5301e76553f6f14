#pragma once
// Our port of the part of LangChain core the library calls: messages and chunk addition, the
// simple tool, chat models with structured output, the embeddings interface, LangChain's errors.
#include "zintra_ridizirad/langchain_core/embeddings.hpp"
#include "zintra_ridizirad/langchain_core/exceptions.hpp"
#include "zintra_ridizirad/langchain_core/language_models.hpp"
#include "zintra_ridizirad/langchain_core/messages.hpp"
#include "zintra_ridizirad/langchain_core/tools.hpp"
