/*
 * Hands out the version macro as a C string through version().
 */
#include "zintra_ridizirad/version.hpp"

namespace zintra_ridizirad {

const char* version() noexcept { return ZINTRA_RIDIZIRAD_VERSION; }

}  // namespace zintra_ridizirad
