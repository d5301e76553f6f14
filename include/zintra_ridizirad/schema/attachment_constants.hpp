#pragma once
// Constants shared by the attachment classes.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace zintra_ridizirad::schema {

inline constexpr std::string_view CONTENT_TYPE_PARAM_SEPARATOR = ";";
inline constexpr std::string_view DATA_URL_SEPARATOR = ";base64,";
inline constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";
// Hexadecimal digits of the data shown by an attachment's repr (5 bytes).
inline constexpr std::size_t HEX_REPR_LENGTH = 10;

// The one-byte ranged GET that probes a remote file's Content-Type: header name and value.
struct GetRequestHeader {
  std::string_view name;
  std::string_view value;
};
inline constexpr GetRequestHeader GET_REQUEST_HEADERS[] = {{"Range", "bytes=0-0"}};

// Every URL fetch of an attachment (the download and the content-type probes) ends within this
// time, however slowly the server sends: HTTPConfig::TIMEOUT bounds each wait only, and a server
// sending a byte every few seconds would otherwise hold the caller for ever.
inline constexpr std::chrono::seconds FETCH_DEADLINE{120};

// Test seam: while an instance lives (process-wide), fetches use `deadline` instead.
class FetchDeadlineOverride {
 public:
  explicit FetchDeadlineOverride(std::chrono::milliseconds deadline);
  ~FetchDeadlineOverride();
  FetchDeadlineOverride(const FetchDeadlineOverride&) = delete;
  FetchDeadlineOverride& operator=(const FetchDeadlineOverride&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// Key and HTTPConfig share their names with other modules' holders: they live in `attachment`.
namespace attachment {

// Input field names read and written by the validation steps of the attachment subclasses.
struct Key {
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view EXTENSION = "extension";
};

struct HTTPConfig {
  static constexpr std::string_view HEADER_CONTENT_TYPE = "Content-Type";
  static constexpr std::string_view METHOD_HEAD = "HEAD";
  static constexpr std::string_view METHOD_GET = "GET";
  static constexpr int TIMEOUT = 5;  // seconds
};

}  // namespace attachment

}  // namespace zintra_ridizirad::schema
