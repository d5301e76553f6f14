/*
 * Ties model providers to the extractor classes that translate their errors. The table is built on
 * first use through make_provider_extractor(), which validates each row and adds the common
 * strategy to lists that lack it. get_error_extractor() looks up one provider and falls back to
 * CommonErrorExtractor where there is no row, while get_all_provider_extractors() makes one
 * instance per row. The order inside a row matters, since the extractor stops at the first
 * strategy that answers.
 */
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"

#include "zintra_ridizirad/exceptions/error_extractor/common_extractor.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/google_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/jina_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/litellm_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/openai_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/openrouter_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/twelvelabs_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/vozaduru_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/voyage_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/xai_strategy.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

namespace es = extractor_strategy;
using schema::ModelProvider;

const ExtractorMap& EXTRACTOR_MAP() {
  // The lambda runs once, under the language's guard for local statics. Should a row fail
  // validation, the exception reaches the caller and the next call tries to build the table again.
  static const ExtractorMap map = [] {
    // A generic lambda deduces types from values, so the type travels in an empty type_identity
    // tag and no strategy has to be constructed to name it.
    auto of = [](auto tag) { return StrategyClass::of<typename decltype(tag)::type>(); };
    auto anthropic = of(std::type_identity<es::AnthropicExtractionStrategy>{});
    auto bedrock = of(std::type_identity<es::BedrockExtractionStrategy>{});
    auto cohere = of(std::type_identity<es::CohereExtractionStrategy>{});
    auto google = of(std::type_identity<es::GoogleExtractionStrategy>{});
    auto jina = of(std::type_identity<es::JinaExtractionStrategy>{});
    // Leads the LANGCHAIN row, so it is asked before the five provider strategies behind it and
    // gives that row's class its name.
    auto langchain = of(std::type_identity<es::LangChainExtractionStrategy>{});
    auto litellm = of(std::type_identity<es::LiteLLMExtractionStrategy>{});
    // Serves six rows alone, such as AZURE_OPENAI and DEEPSEEK, so a change to this strategy
    // reaches all of them.
    auto openai = of(std::type_identity<es::OpenAIExtractionStrategy>{});
    // Stands before openai in the OPENAI_CHAT_COMPLETIONS row, where openai sees what this one
    // leaves unanswered, but after vozaduru in the OPENROUTER row.
    auto openrouter = of(std::type_identity<es::OpenRouterOpenAIExtractionStrategy>{});
    auto twelvelabs = of(std::type_identity<es::TwelveLabsExtractionStrategy>{});
    auto vozaduru = of(std::type_identity<es::VozaDuruExtractionStrategy>{});
    auto voyage = of(std::type_identity<es::VoyageExtractionStrategy>{});
    auto xai = of(std::type_identity<es::XAIExtractionStrategy>{});
    // Every row gets a class of its own, also where rows share their strategies.
    return ExtractorMap{
        {ModelProvider::ANTHROPIC, make_provider_extractor(anthropic)},
        {ModelProvider::AZURE_OPENAI, make_provider_extractor(openai)},
        {ModelProvider::BEDROCK, make_provider_extractor(bedrock)},
        {ModelProvider::COHERE, make_provider_extractor(cohere)},
        {ModelProvider::DATASAUR, make_provider_extractor(openai)},
        {ModelProvider::DEEPSEEK, make_provider_extractor(openai)},
        {ModelProvider::GOOGLE, make_provider_extractor(google)},
        {ModelProvider::JINA, make_provider_extractor(jina)},
        {ModelProvider::LANGCHAIN, make_provider_extractor({langchain, openai, anthropic, bedrock, cohere, google})},
        {ModelProvider::LITELLM, make_provider_extractor(litellm)},
        {ModelProvider::OPENAI, make_provider_extractor(openai)},
        {ModelProvider::OPENAI_CHAT_COMPLETIONS, make_provider_extractor({openrouter, openai})},
        {ModelProvider::OPENROUTER, make_provider_extractor({vozaduru, openrouter})},
        {ModelProvider::PORTKEY, make_provider_extractor(openai)},
        {ModelProvider::SEA_LION, make_provider_extractor(openai)},
        {ModelProvider::TWELVELABS, make_provider_extractor(twelvelabs)},
        {ModelProvider::VOZADURU, make_provider_extractor(vozaduru)},
        {ModelProvider::VOYAGE, make_provider_extractor(voyage)},
        {ModelProvider::XAI, make_provider_extractor(xai)},
    };
  }();
  return map;
}

// A provider without a row gets the common class and not a null pointer; InvokerErrorTranslator
// calls instantiate() on the result without testing it.
ExtractorClassPtr get_error_extractor(ModelProvider provider) {
  for (const auto& [key, klass] : EXTRACTOR_MAP())
    if (key == provider) return klass;
  return CommonErrorExtractor::klass();
}

// The instances come in the order of the table and belong to the caller. The common fallback has
// no row, so it is not among them.
std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors() {
  std::vector<std::unique_ptr<BaseErrorExtractor>> out;
  for (const auto& [key, klass] : EXTRACTOR_MAP()) out.push_back(klass->instantiate());
  return out;
}

}  // namespace zintra_ridizirad::exceptions::error_extractor
