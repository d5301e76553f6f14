/*
 * Turns a base64 string into a binary JSON value, optionally only when the decoded bytes have an
 * accepted MIME type. Text that does not decode, or whose type is not accepted, comes back
 * unchanged, so callers must look at the result's type to learn whether decoding took place.
 */
#include "zintra_ridizirad/utils/io_utils.hpp"

#include <fnmatch.h>

#include <cstdint>
#include <exception>

#include "../schema/mime_detection.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {

namespace {

const zintra_core::Logger& logger() {
  static const zintra_core::Logger instance = zintra_core::LoggerManager().get_logger("zintra_ridizirad.utils.io_utils");
  return instance;
}

// Strict RFC 4648 decoding: standard alphabet, padded to a multiple of four, nothing after the
// padding; nullopt otherwise.
std::optional<std::string> strict_base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding may fill only the third and fourth places of the final group, so "Q===" is
        // refused.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding) return std::nullopt;  // data after padding
      v[k] = zintra_core::text::base64_digit(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit digits form 24 bits: "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100, and one
    // padding sign leaves the two bytes "Ma".
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

zintra_core::Json as_binary(std::string bytes) {
  return zintra_core::Json::binary(zintra_core::Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

}  // namespace

zintra_core::Json base64_to_bytes(const zintra_core::Json& value,
                                  const std::optional<std::vector<std::string>>& allowed_mimetypes) {
  // Thrown outside the try block, since the catch-all below would turn it into a returned value.
  if (!value.is_string()) throw exceptions::RidiziradValueError("Input must be a string. Pass a string and retry.");
  try {
    const auto& text = value.get_ref<const std::string&>();
    auto decoded = strict_base64_decode(text);
    if (!decoded) {
      logger().debug("Value is not valid base64, returning original string.");
      return value;
    }
    // No list means no type check, whereas an empty list matches nothing and returns the text.
    if (!allowed_mimetypes) return as_binary(std::move(*decoded));
    std::string mime = schema::detail::libmagic_mime_type(*decoded);
    if (mime.empty()) return value;
    for (const auto& pattern : *allowed_mimetypes)
      if (::fnmatch(pattern.c_str(), mime.c_str(), FNM_NOESCAPE) == 0) return as_binary(std::move(*decoded));
    return value;
  } catch (...) {
    // Cancellation has to leave this catch-all; other exceptions are logged and the input is
    // returned.
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    logger().error("Unexpected error while decoding base64: " +
                   zintra_core::exceptions::describe(std::current_exception()).message);
    return value;
  }
}

}  // namespace zintra_ridizirad::utils
