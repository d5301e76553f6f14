#pragma once
// Modules concerning the language model invokers used in Vev UZ applications: the provider
// invoker classes and build_lm_invoker. BaseLMInvoker itself comes from lm_invoker.hpp.
//
// A provider's header is included once it exists (its name is fixed by the provider checklist in
// docs/SUBSYSTEMS.md), so this header stays whole while providers are added.
#if __has_include("zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/azure_openai_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/azure_openai_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"
#endif
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#if __has_include("zintra_ridizirad/lm_invoker/datasaur_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/datasaur_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/deepseek_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/deepseek_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/google_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/langchain_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/langchain_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/litellm_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/litellm_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/openrouter_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/openrouter_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/portkey_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/portkey_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/sea_lion_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/sea_lion_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/snowflake_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/snowflake_lm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp")
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#endif
