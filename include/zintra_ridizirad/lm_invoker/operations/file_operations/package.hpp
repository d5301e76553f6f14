#pragma once
// Modules concerning the file operations of an LM invoker: the base namespace and the providers'.
#include "zintra_ridizirad/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/google_file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/openai_file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/xai_file_operations.hpp"
