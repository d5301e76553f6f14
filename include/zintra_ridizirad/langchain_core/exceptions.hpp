#pragma once
// LangChain's own errors, in the provider error shape (zintra_clients/errors/provider_errors.hpp):
// an ExternalError named as LangChain names the class, with LangChain's error code under
// "error_code", which the LangChain error extractor reads.
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::langchain_core {

// langchain_core.exceptions.LangChainException; `error_code` null unless given.
zintra_core::ExternalError langchain_exception(std::string message, std::string error_code = "");

// langchain_core.exceptions.OutputParserException (also a ValueError and a LangChainException in
// LangChain), error code "OUTPUT_PARSING_FAILURE"; `llm_output` is the model text that did not parse.
zintra_core::ExternalError output_parser_exception(std::string message, std::string llm_output = "");

}  // namespace zintra_ridizirad::langchain_core
