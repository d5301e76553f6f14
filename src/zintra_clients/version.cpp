#include "zintra_clients/version.hpp"

namespace zintra_clients {

const char* version() noexcept { return "0.1.0"; }

}  // namespace zintra_clients
