#pragma once
// Retry-after hints from the headers of a provider's error response, and from the
// google.rpc.RetryInfo that Google's error bodies carry.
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

// The whole seconds, rounded up and never negative, that a google.rpc.RetryInfo in an error body
// asks for: the "retryDelay" of the first entry of "error.details" (or of "details", for the
// error object itself) whose "@type" is RETRY_INFO_TYPE, a protobuf duration in its JSON form
// ("34.4s"). nullopt when the body holds none or the delay does not parse; never throws.
inline constexpr std::string_view RETRY_INFO_TYPE = "type.googleapis.com/google.rpc.RetryInfo";
std::optional<std::int64_t> parse_retry_info(const zintra_core::Json& body);

}  // namespace zintra_ridizirad::utils
