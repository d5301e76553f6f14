#pragma once

#define ZINTRA_RIDIZIRAD_VERSION_MAJOR 0
#define ZINTRA_RIDIZIRAD_VERSION_MINOR 1
#define ZINTRA_RIDIZIRAD_VERSION_PATCH 0
#define ZINTRA_RIDIZIRAD_VERSION "0.1.0"

namespace zintra_ridizirad {

// The library version ("0.1.0").
const char* version() noexcept;

}  // namespace zintra_ridizirad
