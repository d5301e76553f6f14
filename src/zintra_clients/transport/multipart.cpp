#include "zintra_clients/transport/multipart.hpp"

#include <random>
#include <string>

namespace zintra_clients::transport {

namespace {

// Names and file names are quoted as httpx and urllib3 quote them (the HTML5 form encoding): a
// double quote and every control character but ESC are percent-encoded, a backslash is doubled, so
// that nothing can end the quoted string or the header line.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || (byte < 0x20 && byte != 0x1B)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string random_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 15];
  return out;
}

}  // namespace

MultipartEncoder::MultipartEncoder(std::string boundary)
    : boundary_(boundary.empty() ? random_boundary() : std::move(boundary)) {}

void MultipartEncoder::add_field(std::string_view name, std::string_view value) {
  parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n";
  parts_ += value;
  parts_ += "\r\n";
}

void MultipartEncoder::add_file(std::string_view name, std::string_view filename, std::string_view content_type,
                                std::string_view data) {
  std::string type(content_type.empty() ? "application/octet-stream" : content_type);
  std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
  const std::string head = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(name) +
                           "; filename=" + quoted(filename) + "\r\nContent-Type: " + type + "\r\n\r\n";
  // Room for the file and the closing delimiter at once: a string grown by appending doubles its
  // capacity, which for a large upload would cost up to twice its size.
  parts_.reserve(parts_.size() + head.size() + data.size() + 2 + boundary_.size() + 6);
  parts_ += head;
  parts_ += data;
  parts_ += "\r\n";
}

std::string MultipartEncoder::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartEncoder::body() const& { return parts_ + "--" + boundary_ + "--\r\n"; }

std::string MultipartEncoder::body() && {
  parts_ += "--" + boundary_ + "--\r\n";
  return std::move(parts_);
}

}  // namespace zintra_clients::transport
