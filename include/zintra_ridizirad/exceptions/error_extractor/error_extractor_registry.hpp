#pragma once
// The extractor class of every provider. Built on first use.
#include <memory>
#include <utility>
#include <vector>

#include "zintra_ridizirad/exceptions/error_extractor/error_extractor.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::exceptions::error_extractor {

using ExtractorMap = std::vector<std::pair<schema::ModelProvider, ExtractorClassPtr>>;

// 19 entries in this order: ANTHROPIC, AZURE_OPENAI, BEDROCK, COHERE, DATASAUR, DEEPSEEK, GOOGLE,
// JINA, LANGCHAIN, LITELLM, OPENAI, OPENAI_CHAT_COMPLETIONS, OPENROUTER, PORTKEY, SEA_LION,
// TWELVELABS, VOZADURU, VOYAGE, XAI. Each value is a class of its own, also where two rows share
// a name.
const ExtractorMap& EXTRACTOR_MAP();

// The extractor class registered for `provider`, CommonErrorExtractor's when there is none.
ExtractorClassPtr get_error_extractor(schema::ModelProvider provider);

// A new instance of every class of EXTRACTOR_MAP, in its order (19 instances).
std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors();

}  // namespace zintra_ridizirad::exceptions::error_extractor
