/*
 * Builds errors that carry LangChain's exception names, a message, JSON attributes and the names
 * of their base classes. The functions return the error, and throwing it is left to the caller.
 */
#include "zintra_ridizirad/langchain_core/exceptions.hpp"

#include "zintra_clients/errors/provider_errors.hpp"

namespace zintra_ridizirad::langchain_core {

namespace names = zintra_clients::errors::langchain;

zintra_core::ExternalError langchain_exception(std::string message, std::string error_code) {
  zintra_core::Json attributes = zintra_core::Json::object();
  // An empty code is stored as null, so the attribute is present either way.
  attributes["error_code"] = error_code.empty() ? zintra_core::Json(nullptr) : zintra_core::Json(std::move(error_code));
  return zintra_core::ExternalError(std::string(names::kLangChainException), std::move(message), std::move(attributes),
                                    {"builtins.Exception"});
}

zintra_core::ExternalError output_parser_exception(std::string message, std::string llm_output) {
  // An empty llm_output also becomes null: a reader of the attribute cannot tell an empty output
  // from none.
  zintra_core::Json attributes{{"error_code", "OUTPUT_PARSING_FAILURE"},
                               {"llm_output", llm_output.empty() ? zintra_core::Json(nullptr) : zintra_core::Json(llm_output)}};
  return zintra_core::ExternalError(std::string(names::kOutputParserException), std::move(message), std::move(attributes),
                                    {"builtins.ValueError", std::string(names::kLangChainException), "builtins.Exception"});
}

}  // namespace zintra_ridizirad::langchain_core
