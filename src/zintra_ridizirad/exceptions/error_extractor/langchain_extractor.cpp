/*
 * Defines the LangChain extractor as a C++ type of its own with a fixed list of seven strategies.
 * langchain_classes() is the one source of that list: the constructor instantiates it and klass()
 * publishes it, so an extractor and its class description agree.
 */
#include "zintra_ridizirad/exceptions/error_extractor/langchain_extractor.hpp"

#include "zintra_ridizirad/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/common_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/google_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/openai_strategy.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

namespace es = extractor_strategy;

namespace {
// The order is the order of asking: LangChain's own strategy, then the providers, then the common
// one. Nothing appends the common strategy on this path, unlike in make_provider_extractor(), so
// it must stay in the list.
std::vector<StrategyClass> langchain_classes() {
  return {StrategyClass::of<es::LangChainExtractionStrategy>(), StrategyClass::of<es::OpenAIExtractionStrategy>(),
          StrategyClass::of<es::AnthropicExtractionStrategy>(), StrategyClass::of<es::BedrockExtractionStrategy>(),
          StrategyClass::of<es::CohereExtractionStrategy>(),    StrategyClass::of<es::GoogleExtractionStrategy>(),
          StrategyClass::of<es::CommonExtractionStrategy>()};
}

BaseErrorExtractor::Strategies langchain_strategies() {
  BaseErrorExtractor::Strategies out;
  for (const auto& cls : langchain_classes()) out.push_back(cls.instantiate());
  return out;
}
}  // namespace

LangChainErrorExtractor::LangChainErrorExtractor() : BaseErrorExtractor(langchain_strategies()) {}

ExtractorClassPtr LangChainErrorExtractor::klass() {
  // The maker ignores its class argument, because the default constructor already brings the
  // strategies.
  static const ExtractorClassPtr instance = std::make_shared<const ExtractorClass>(
      "LangChainErrorExtractor", langchain_classes(),
      [](const ExtractorClass&) -> std::unique_ptr<BaseErrorExtractor> { return std::make_unique<LangChainErrorExtractor>(); });
  return instance;
}

}  // namespace zintra_ridizirad::exceptions::error_extractor
