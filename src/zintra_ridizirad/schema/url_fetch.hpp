#pragma once
// The HTTP requests of the attachment builders, with the URL policy they share: the URL and every
// redirect hop must pass the URL check, connections go to public addresses only, bodies are
// capped.
#include <string>
#include <string_view>

#include "zintra_core/concurrency/async.hpp"

namespace zintra_ridizirad::schema::detail {

// Downloads are refused beyond this many (decoded) bytes.
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = std::size_t(100) << 20;

// RidiziradValueError("Invalid or unsafe URL: ...") unless the URL may be fetched.
void check_fetchable_url(std::string_view url);

// GET with checked redirects; the client's status error for a final status outside 200..299.
zintra_core::Task<std::string> download(std::string url);
std::string download_blocking(std::string_view url);

struct ContentTypeProbe {
  std::string content_type;  // lower case; "" when missing
  bool succeeded = false;
};
// HEAD (redirects not followed) or the one-byte ranged GET (checked redirects followed; the body
// is never read). Failures are logged at warning level and reported as not succeeded.
ContentTypeProbe probe_content_type_blocking(std::string_view url, bool head);

}  // namespace zintra_ridizirad::schema::detail
