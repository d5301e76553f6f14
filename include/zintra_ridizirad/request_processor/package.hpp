#pragma once
// The request processors that run model inference: everything of the package in one include.
// Its public names are LMInvokerCascade, LMRequestProcessor, UsesLM and
// build_lm_request_processor; FallbackLMRequestProcessor comes with lm_request_processor.hpp.
#include "zintra_ridizirad/request_processor/build_lm_request_processor.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"
#include "zintra_ridizirad/request_processor/uses_lm_mixin.hpp"
