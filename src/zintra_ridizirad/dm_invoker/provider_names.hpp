#pragma once
// The names every DM provider's file uses, brought into the family's namespace once; a provider's
// file adds only its own (its schema's keys, its client's types).
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "../utils/provider_names.hpp"

namespace zintra_ridizirad::dm_invoker {

using namespace provider_names;
using schema::DMQuestionType;
using schema::DMValue;
namespace pyfmt = zintra_core::pyfmt;

}  // namespace zintra_ridizirad::dm_invoker
