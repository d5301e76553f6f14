#pragma once
// The library version, from the build.
#include "zintra_core/build_config.hpp"

#define ZINTRA_RIDIZIRAD_VERSION ZINTRA_VERSION_STRING

namespace zintra_ridizirad {

// The library version ("0.1.0").
const char* version() noexcept;

}  // namespace zintra_ridizirad
