#pragma once
// LangChain wraps many providers: LangChain's own errors first, then the wrapped providers' client
// errors (OpenAI, Anthropic, Bedrock, Cohere, Google), then the cross-provider ones. The registry
// makes an equal class of its own; this one is for direct use.
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

class LangChainErrorExtractor : public BaseErrorExtractor {
 public:
  LangChainErrorExtractor();
  std::string class_name() const override { return "LangChainErrorExtractor"; }
  ExtractorClassPtr extractor_class() const override { return klass(); }
  static ExtractorClassPtr klass();
};

}  // namespace zintra_ridizirad::exceptions::error_extractor
