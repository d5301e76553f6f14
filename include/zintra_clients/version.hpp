#pragma once
#include "zintra_core/build_config.hpp"

namespace zintra_clients {

// The version of the client layer (the library version).
const char* version() noexcept;

}  // namespace zintra_clients
