#include "zintra_ridizirad/exceptions/error_translator.hpp"

#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"

namespace zintra_ridizirad::exceptions {

InvokerErrorTranslator::InvokerErrorTranslator(schema::ModelProvider provider, std::string class_name)
    : extractor_(error_extractor::get_error_extractor(provider)->instantiate()), class_name_(std::move(class_name)) {}

std::exception_ptr InvokerErrorTranslator::operator()(std::exception_ptr error) const {
  // The retry loop never hands over a cancellation; should a caller do so, it is not wrapped.
  if (!error || zintra_core::exceptions::is_cancellation(error)) return error;
  try {
    std::rethrow_exception(error);
  } catch (const BaseRidiziradError&) {
    return error;  // the library's own errors are never wrapped again
  } catch (...) {
  }
  return extractor_->resolve(error, class_name_);
}

}  // namespace zintra_ridizirad::exceptions
