#pragma once
// The names every DM provider's file uses, brought into the family's namespace once; a provider's
// file adds only its own (its schema's keys, its client's types).
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"

namespace zintra_ridizirad::dm_invoker {

using schema::DMQuestionType;
using schema::DMValue;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
namespace pyfmt = zintra_core::pyfmt;

}  // namespace zintra_ridizirad::dm_invoker
