#pragma once
// Handles interactions with language and embedding models.
//
// The top-level names are the LM components; every other public class and function is reached
// through its own package header (lm_invoker/package.hpp, request_processor/package.hpp, ...).
// The builders that turn a model id into an invoker (build_lm_invoker, build_em_invoker,
// build_dm_invoker, in their own namespaces) come with this header as well, being how a program
// usually starts; the provider classes stay in their own headers.
#include "zintra_ridizirad/component/package.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"

namespace zintra_ridizirad {

using component::GenericLMComponent;
using component::LMComponent;

}  // namespace zintra_ridizirad
