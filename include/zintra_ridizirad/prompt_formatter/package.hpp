#pragma once
// The prompt formatters: AgnosticPromptFormatter, HuggingFacePromptFormatter,
// LlamaPromptFormatter, MistralPromptFormatter, OpenAIPromptFormatter.
#include "zintra_ridizirad/prompt_formatter/huggingface_prompt_formatter.hpp"
#include "zintra_ridizirad/prompt_formatter/prompt_formatter.hpp"
