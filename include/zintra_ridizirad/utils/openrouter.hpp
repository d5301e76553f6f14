#pragma once
// OpenRouter's provider routing preferences.
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

// One provider name gives {"order": [name]}; a list of names gives {"order": that list} (elements
// not checked); a mapping of preferences, null or anything else comes back unchanged.
zintra_core::Json build_openrouter_provider_config(const zintra_core::Json& provider);

}  // namespace zintra_ridizirad::utils
