#pragma once
// [BETA] Decision-model invokers used in Vev UZ applications: the provider invoker classes
// (VodIzo, OpenAI, OpenRouter, Perplexity, VozaDuru) and build_dm_invoker. BaseDMInvoker comes
// from dm_invoker.hpp, PROVIDER_TO_DM_INVOKER_MAP from build_dm_invoker.hpp.
//
// A provider's header is included once it exists (dm_invoker/<provider>_dm_invoker.hpp), so this
// header stays whole while providers are added.
#if __has_include("zintra_ridizirad/dm_invoker/vodizo_dm_invoker.hpp")
#include "zintra_ridizirad/dm_invoker/vodizo_dm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp")
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/dm_invoker/openrouter_dm_invoker.hpp")
#include "zintra_ridizirad/dm_invoker/openrouter_dm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/dm_invoker/perplexity_dm_invoker.hpp")
#include "zintra_ridizirad/dm_invoker/perplexity_dm_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp")
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"
#endif
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
