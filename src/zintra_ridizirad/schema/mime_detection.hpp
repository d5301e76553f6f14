#pragma once
// Content detection for attachments: a signature table of our own for the common formats, then
// libmagic, and the conventional extension of a MIME type.
#include <optional>
#include <string>
#include <string_view>

namespace zintra_ridizirad::schema::detail {

struct SniffedType {
  std::string mime;
  std::string extension;  // without a dot
};

// The type recognised from the first bytes, or nullopt.
std::optional<SniffedType> sniff_signature(std::string_view bytes);
// libmagic's MIME type of the content ("application/x-empty" for no bytes; DEFAULT_MIME_TYPE when
// libmagic gives up without a reason, as it answers for any bytes it cannot type).
// RidiziradRuntimeError when libmagic cannot be loaded or fails with a reason.
std::string libmagic_mime_type(std::string_view bytes);
// The registered extension of a MIME type with its leading dot (".jpg"), or nullopt: our
// built-in table first, then /etc/mime.types.
std::optional<std::string> guess_extension(std::string_view mime_type);

// Python's lenient b64decode (zintra_core::text::base64_decode with strict false): characters
// outside the alphabet are skipped, decoding stops at a complete padding; a wrong length raises
// zintra_core::ValueError.
std::string base64_decode(std::string_view text);
// The whole file at `path`: zintra_core::FileNotFoundError / OSError when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace zintra_ridizirad::schema::detail
