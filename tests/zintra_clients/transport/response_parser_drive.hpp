#pragma once
// Drives the response parser as the HTTP client does, for the tests and the fuzz target that read
// heads both ways (the quick reading and Beast's) and compare what they give.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../../../src/zintra_clients/transport/response_parser.hpp"

namespace zintra_clients::transport::detail::testing {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1000;

struct Outcome {
  error_code ec;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = false;
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::string body;
  std::string left;  // what the parser did not take
  bool quick = false;

  bool operator==(const Outcome& o) const {
    return ec == o.ec && status == o.status && reason == o.reason && headers == o.headers &&
           keep_alive == o.keep_alive && chunked == o.chunked && length == o.length && body == o.body &&
           left == o.left;
  }
};

inline std::string shown(const std::string& text) { return text.size() <= 40 ? text : text.substr(0, 40) + "..."; }

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "{" << (o.ec ? o.ec.message() : "ok") << ", " << o.status << " '" << o.reason << "', fields";
  for (const auto& [n, v] : o.headers) out << " [" << n << ": " << shown(v) << "]";
  out << ", keep_alive " << o.keep_alive << ", chunked " << o.chunked << ", length "
      << (o.length ? std::to_string(*o.length) : "none") << ", body '" << shown(o.body) << "', left '" << shown(o.left)
      << "'}";
  return out;
}

// Drives a parser as the client does: the head with eager off from a buffer that each read
// appends to (`piece` bytes a read; the end of `wire` is the server's close), then the body with
// eager on into a string whose room is full now and then.
inline Outcome drive(std::string_view wire, std::size_t piece, bool quick, bool head_request) {
  ResponseParser parser;
  parser.quick_heads = quick;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeadLimit);
  parser.eager(false);
  if (head_request) parser.skip(true);
  std::string buffer;
  std::size_t fed = 0;
  auto read = [&] {
    const std::size_t n = std::min(piece, wire.size() - fed);
    buffer.append(wire.substr(fed, n));
    fed += n;
  };
  Outcome out;
  error_code ec;
  for (;;) {
    if (!buffer.empty()) {
      buffer.erase(0, parser.put(boost::asio::buffer(buffer), ec));
      if (ec != http::error::need_more) break;
      ec = {};
    }
    if (fed == wire.size()) {
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      }
      break;
    }
    read();
  }
  if (!ec) {
    out.status = parser.status;
    out.reason = parser.reason;
    out.headers.assign(parser.headers.begin(), parser.headers.end());
    out.keep_alive = parser.keep_alive();
    out.chunked = parser.chunked();
    if (auto length = parser.content_length()) out.length = *length;
    out.quick = parser.quick();
    parser.eager(true);
    std::string body;
    body.reserve(3);  // a small room, so that need_buffer comes up
    parser.sink = &body;
    while (!parser.is_done()) {
      if (body.size() == body.capacity()) body.reserve(body.capacity() * 2);
      bool more = buffer.empty();
      if (!more) {
        buffer.erase(0, parser.put(boost::asio::buffer(buffer), ec));
        more = ec == http::error::need_more;  // an unfinished piece: read on
        if (ec == http::error::need_buffer || more) ec = {};
        if (ec) break;
        if (!more) continue;
      }
      if (fed == wire.size()) {
        parser.put_eof(ec);
        break;
      }
      read();
    }
    out.body = body;
  }
  out.ec = ec;
  out.left = buffer + std::string(wire.substr(fed));
  return out;
}

}  // namespace zintra_clients::transport::detail::testing
