#include "zintra_ridizirad/exceptions/extractor_strategy/langchain_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& LANGCHAIN_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {"INVALID_PROMPT_INPUT", error_class<ProviderInvalidArgsError>()},
      {"INVALID_TOOL_RESULTS", error_class<ProviderInvalidArgsError>()},
      {"MESSAGE_COERCION_FAILURE", error_class<ProviderInvalidArgsError>()},
      {"MODEL_AUTHENTICATION", error_class<ProviderAuthError>()},
      {"MODEL_NOT_FOUND", error_class<ModelNotFoundError>()},
      {"MODEL_RATE_LIMIT", error_class<ProviderRateLimitError>()},
      // The model's output could not be parsed: the provider's fault, not the request's. The text
      // says so rather than blaming the provider's servers; the parser's own message (which may
      // quote the model's reply) stays in the cause.
      {"OUTPUT_PARSING_FAILURE",
       ErrorFactory("ProviderInternalError",
                    [](const std::string& class_name, std::exception_ptr error, DebugInfo debug_info) -> BuiltError {
                      return std::make_shared<ProviderInternalError>(InvokerErrorArgs{
                          std::string(kOutputParsingFailureMessage), class_name, std::move(debug_info),
                          std::move(error)});
                    })},
  };
  return table;
}

const ErrorTable& LangChainExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable table = LANGCHAIN_RESPONSE_DETAIL_MAPPING();
  return table;
}

Json LangChainExtractionStrategy::extract_response_detail(const RawError& error) const {
  return error.getattr("error_code");
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
