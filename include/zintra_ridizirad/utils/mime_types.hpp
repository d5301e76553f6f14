#pragma once
// The MIME type a file name maps to, as Python 3.11's strict `mimetypes.guess_type` gives it.
#include <optional>
#include <string>
#include <string_view>

namespace zintra_ridizirad::utils {

// The type of `path` from its name alone (the file is never opened): CPython's built-in table
// overlaid by the system's /etc/mime.types. Compression suffixes (".gz", ".bz2", ...) are
// stripped first and ".tgz"-style abbreviations expanded, as Python does; the extension is looked
// up lower-cased (so an upper-case entry of the system list never matches, as in Python 3.11.7).
// nullopt when the name has no known extension.
std::optional<std::string> guess_mime_type(std::string_view path);

}  // namespace zintra_ridizirad::utils
