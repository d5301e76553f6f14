#pragma once
// The names every provider's file of the EM and DM families uses; each family's
// provider_names.hpp brings them into its namespace with what is the family's own.
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_ridizirad::provider_names {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;

}  // namespace zintra_ridizirad::provider_names
