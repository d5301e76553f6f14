#pragma once
// Modules concerning the embedding model invokers used in Vev UZ applications: the provider
// invoker classes and build_em_invoker. BaseEMInvoker comes from em_invoker.hpp,
// PROVIDER_TO_EM_INVOKER_MAP() from build_em_invoker.hpp and the fusers from
// vector_fuser/package.hpp.
//
// A provider's header is included once it exists (its name is fixed by the provider checklist in
// docs/SUBSYSTEMS.md), so this header stays whole while providers are added.
#if __has_include("zintra_ridizirad/em_invoker/azure_openai_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/azure_openai_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/bedrock_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/bedrock_em_invoker.hpp"
#endif
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#if __has_include("zintra_ridizirad/em_invoker/cohere_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/cohere_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/google_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/google_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/huggingface_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/huggingface_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/jina_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/jina_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/langchain_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/langchain_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/openai_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/snowflake_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/snowflake_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/twelvelabs_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/twelvelabs_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/vllm_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/vllm_em_invoker.hpp"
#endif
#if __has_include("zintra_ridizirad/em_invoker/voyage_em_invoker.hpp")
#include "zintra_ridizirad/em_invoker/voyage_em_invoker.hpp"
#endif
