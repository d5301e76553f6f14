#pragma once
// The websocket endpoint of a realtime session whose endpoint is fixed (xAI's voice endpoint), as
// tests may redirect it (testing/realtime_endpoint_override.hpp).
#include <string>
#include <string_view>

namespace zintra_ridizirad::utils {

// `url`, or its test replacement while an override for its beginning is installed.
std::string realtime_endpoint(std::string_view url);

}  // namespace zintra_ridizirad::utils
