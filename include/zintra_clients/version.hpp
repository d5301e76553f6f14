#pragma once

namespace zintra_clients {

const char* version() noexcept;

}  // namespace zintra_clients
