#pragma once
// The names every EM provider's file uses, brought into the family's namespace once; a provider's
// file adds only its own (its schema's keys and types).
#include "zintra_core/types/str_enum.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "../utils/provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using namespace provider_names;
namespace enums = zintra_core::enums;

}  // namespace zintra_ridizirad::em_invoker
