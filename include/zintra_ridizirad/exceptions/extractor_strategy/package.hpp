#pragma once
// The extraction strategies, in the package's order: AnthropicExtractionStrategy,
// BedrockExtractionStrategy, CohereExtractionStrategy, CommonExtractionStrategy,
// GoogleExtractionStrategy, LangChainExtractionStrategy, LiteLLMExtractionStrategy,
// OpenAIExtractionStrategy, TwelveLabsExtractionStrategy, VozaDuruExtractionStrategy,
// VoyageExtractionStrategy, XAIExtractionStrategy. JinaExtractionStrategy and
// OpenRouterOpenAIExtractionStrategy are reached through their own headers.
#include "zintra_ridizirad/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/common_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/google_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/litellm_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/openai_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/twelvelabs_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/vozaduru_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/voyage_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/xai_strategy.hpp"
