#pragma once
// The catalogs: LMInvokerCatalog, LMRequestProcessorCatalog and PromptBuilderCatalog.
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"
#include "zintra_ridizirad/catalog/lm_request_processor_catalog.hpp"
#include "zintra_ridizirad/catalog/prompt_builder_catalog.hpp"
