#pragma once
// The error extractors, in the package's order: EXTRACTOR_MAP, CommonErrorExtractor,
// get_all_provider_extractors, get_error_extractor. BaseErrorExtractor, make_provider_extractor
// and LangChainErrorExtractor are reached through their own headers.
#include "zintra_ridizirad/exceptions/error_extractor/common_extractor.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"
