#pragma once
// Retry-after hints from the headers of a provider's error response.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

inline constexpr int MILLISECONDS_PER_SECOND = 1000;
// The one accepted date layout (read as UTC).
inline constexpr std::string_view HTTP_DATE_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";

// The whole seconds to wait, rounded up and never negative, from "retry-after-ms" (milliseconds;
// wins whenever present, even when its value does not parse) or else "retry-after" (seconds, or
// an HTTP date counted from now). Header names compare without regard to case; of two names that
// differ only in case the later wins. nullopt when neither header is there or the value does not
// parse; a value too large for int64 counts as unparseable. `headers` must be a JSON mapping
// (TypeError otherwise); its values may be text or numbers.
std::optional<std::int64_t> parse_retry_after(const zintra_core::Json& headers);

// The current wall-clock time, for dates in "retry-after".
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// The same with the clock that dates are counted from (tests pass a fixed one).
std::optional<std::int64_t> parse_retry_after(const zintra_core::Json& headers, const WallClock& now);

}  // namespace zintra_ridizirad::utils
