#pragma once
// The prompt-building package: PromptBuilder and its format strategies.
#include "zintra_ridizirad/prompt_builder/format_strategy.hpp"
#include "zintra_ridizirad/prompt_builder/jinja_format_strategy.hpp"
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"
