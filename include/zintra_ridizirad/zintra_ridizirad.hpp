#pragma once
// Handles interactions with language and embedding models.
//
// The top-level names are the LM components; every other public class and function is reached
// through its own package header (lm_invoker/package.hpp, request_processor/package.hpp, ...).
#include "zintra_ridizirad/component/package.hpp"

namespace zintra_ridizirad {

using component::GenericLMComponent;
using component::LMComponent;

}  // namespace zintra_ridizirad
