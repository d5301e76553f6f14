#pragma once
// The callable through which the core retry loop sees typed invoker errors in place of a provider
// layer's raw errors.
//
//   RetryConfig config = ...;
//   config.error_translators.push_back(InvokerErrorTranslator(ModelProvider::OPENAI, "OpenAILMInvoker"));
//
// Library errors (any BaseRidiziradError) and cancellations pass through unchanged; every other
// error goes to the provider's extractor, which builds the typed error or an InvokerRuntimeError.
// The result is an exception_ptr, so rethrowing it keeps its dynamic type.
#include <exception>
#include <memory>
#include <string>

#include "zintra_ridizirad/exceptions/error_extractor/error_extractor.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::exceptions {

class InvokerErrorTranslator {
 public:
  // Builds one extractor of the provider's registered class; copies share it.
  InvokerErrorTranslator(schema::ModelProvider provider, std::string class_name);

  std::exception_ptr operator()(std::exception_ptr error) const;

  const error_extractor::BaseErrorExtractor& extractor() const noexcept { return *extractor_; }
  const std::string& class_name() const noexcept { return class_name_; }

 private:
  std::shared_ptr<const error_extractor::BaseErrorExtractor> extractor_;
  std::string class_name_;
};

}  // namespace zintra_ridizirad::exceptions
