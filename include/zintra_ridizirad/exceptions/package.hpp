#pragma once
// Everything the exceptions package hands out: the error classes (exceptions.hpp) and, once they
// exist, the error translator and the extractor registry. Code that only raises or catches
// library errors includes exceptions.hpp, which never pulls in the translation machinery.
//
// Public names, in the package's order: APIConnectionError, APITimeoutError, BaseRidiziradError,
// BaseInvokerError, InvokerErrorTranslator, ContextOverflowError, ErrorStrMode,
// FileOperationError, RidiziradAttributeError, RidiziradFileNotFoundError,
// RidiziradNotImplementedError, RidiziradOSError, RidiziradRuntimeError, RidiziradTypeError,
// RidiziradValueError, InvokerRuntimeError, MissingOutputItemError, ModelNotFoundError,
// OperationUnsupportedError, ProviderAuthError, ProviderBillingError, ProviderConflictError,
// ProviderInternalError, ProviderInvalidArgsError, ProviderOverloadedError,
// ProviderRateLimitError, SkillOperationError, get_all_provider_extractors, get_error_extractor.
#include "zintra_ridizirad/exceptions/exceptions.hpp"

// The translator (InvokerErrorTranslator) and the extractor registry (get_error_extractor,
// get_all_provider_extractors). The registry is built on its first use, not when this is included.
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"

namespace zintra_ridizirad::exceptions {
using error_extractor::get_all_provider_extractors;
using error_extractor::get_error_extractor;
}  // namespace zintra_ridizirad::exceptions
