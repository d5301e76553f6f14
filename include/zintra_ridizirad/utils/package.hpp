#pragma once
// The shared utilities in one include: SizeUnit, TraceValue, base64_to_bytes,
// build_google_auth_params, build_openai_embedded_error, build_openrouter_provider_config,
// coerce_openai_status_code, get_openai_model_id_path, get_size, is_valid_url,
// load_langchain_model, parse_model_data, parse_retry_after, validate_os and
// validate_trace_attributes. The invoker builder (build_invoker.hpp) is internal and not included.
#include "zintra_ridizirad/utils/google.hpp"
#include "zintra_ridizirad/utils/io_utils.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"
#include "zintra_ridizirad/utils/openai.hpp"
#include "zintra_ridizirad/utils/openrouter.hpp"
#include "zintra_ridizirad/utils/retry_after.hpp"
#include "zintra_ridizirad/utils/size.hpp"
#include "zintra_ridizirad/utils/validation.hpp"
