/*
 * Returns the version string that was fixed at build time.
 */
#include "zintra_clients/version.hpp"

namespace zintra_clients {

const char* version() noexcept { return ZINTRA_VERSION_STRING; }

}  // namespace zintra_clients
