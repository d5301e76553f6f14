#pragma once
// The model-name constants of twelve providers: CohereEM, GoogleEM, JinaEM, OpenAIEM,
// TwelveLabsEM, VoyageEM (embedding) and AnthropicLM, DeepSeekLM, GoogleLM, OpenAILM, SeaLionLM,
// XAILM (language models).
#include "zintra_ridizirad/model/em.hpp"
#include "zintra_ridizirad/model/lm.hpp"

namespace zintra_ridizirad::model {
using em::CohereEM;
using em::GoogleEM;
using em::JinaEM;
using em::OpenAIEM;
using em::TwelveLabsEM;
using em::VoyageEM;
using lm::AnthropicLM;
using lm::DeepSeekLM;
using lm::GoogleLM;
using lm::OpenAILM;
using lm::SeaLionLM;
using lm::XAILM;
}  // namespace zintra_ridizirad::model
