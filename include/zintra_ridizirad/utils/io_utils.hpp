#pragma once
// Turning a text that may be base64 into the bytes of a media file.
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

// Image, audio and video files.
inline const std::vector<std::string> DEFAULT_BASE64_ALLOWED_MIMETYPES = {"image/*", "audio/*", "video/*"};

// The decoded bytes (a JSON binary value) when `value` is strict standard base64 (padded, no white
// space, not URL-safe) and, unless `allowed_mimetypes` is nullopt, its content's MIME type (as
// libmagic detects it) matches one of the shell-style patterns; otherwise `value` itself. Never
// fails on malformed input (a debug record for text that is not base64, an error record for any
// other failure); RidiziradValueError when `value` is not text.
zintra_core::Json base64_to_bytes(const zintra_core::Json& value,
                                  const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                      DEFAULT_BASE64_ALLOWED_MIMETYPES);

}  // namespace zintra_ridizirad::utils
