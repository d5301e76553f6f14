/*
 * Defines the fallback extractor, which asks a single CommonExtractionStrategy, together with the
 * shared class object that describes it and makes instances of it.
 */
#include "zintra_ridizirad/exceptions/error_extractor/common_extractor.hpp"

#include "zintra_ridizirad/exceptions/extractor_strategy/common_strategy.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

namespace {
// Filled with push_back, because the owning pointers cannot be copied out of an initializer list.
BaseErrorExtractor::Strategies common_strategies() {
  BaseErrorExtractor::Strategies out;
  out.push_back(std::make_unique<extractor_strategy::CommonExtractionStrategy>());
  return out;
}
}  // namespace

CommonErrorExtractor::CommonErrorExtractor() : BaseErrorExtractor(common_strategies()) {}

ExtractorClassPtr CommonErrorExtractor::klass() {
  // Built once on the first call, so callers share one class object.
  static const ExtractorClassPtr instance = std::make_shared<const ExtractorClass>(
      "CommonErrorExtractor",
      std::vector<StrategyClass>{StrategyClass::of<extractor_strategy::CommonExtractionStrategy>()},
      [](const ExtractorClass&) -> std::unique_ptr<BaseErrorExtractor> { return std::make_unique<CommonErrorExtractor>(); });
  return instance;
}

}  // namespace zintra_ridizirad::exceptions::error_extractor
