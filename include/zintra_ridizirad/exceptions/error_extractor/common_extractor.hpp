#pragma once
// The extractor for providers without one of their own: the common strategy alone.
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

class CommonErrorExtractor : public BaseErrorExtractor {
 public:
  CommonErrorExtractor();
  std::string class_name() const override { return "CommonErrorExtractor"; }
  ExtractorClassPtr extractor_class() const override { return klass(); }
  // The class itself, as the registry hands it out.
  static ExtractorClassPtr klass();
};

}  // namespace zintra_ridizirad::exceptions::error_extractor
