#pragma once
// Private to the HTTP client's units: the parser of a response, head and body.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ascii.hpp"
#include "zintra_clients/transport/http.hpp"

namespace zintra_clients::transport::detail {

// A response head parsed straight into the client's own types, and its body into the room it is
// given (as Beast's buffer_body: when the room is full, `put` stops with need_buffer). Beast's
// parser core does the parsing (framing, chunks, limits, keep-alive rules); this leaves out its
// message object, whose fields would each be an allocation and then be copied once more.
//
// The usual head (HTTP/1.1 or 1.0, a final status with a body, a Content-Length, plain fields in
// plain characters) is read here instead, in one pass, and its body counted off its length: such
// a head is read exactly as Beast reads it, so its status, reason, fields, framing and keep-alive
// rule are Beast's. Anything else (a head not yet whole, chunked or close framing, a folded line,
// a byte outside printable ASCII, a second Content-Length, a Connection list, 1xx, 204 and 304,
// the reply to HEAD, a head near the limit) is left to Beast, from its first byte, so its errors
// are Beast's too.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
  using base = boost::beast::http::basic_parser<false>;
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

 public:
  int status = 0;
  std::string reason;
  Headers headers;
  char* room = nullptr;
  std::size_t room_size = 0;
  // Set instead of the room: the body is appended to this string, up to its capacity (a reader of
  // the whole body reserves it, so the bytes are written once, not over a zero-filled block).
  std::string* sink = nullptr;
  // False leaves every head to Beast (tests compare the two readings).
  bool quick_heads = true;

  // Whether this head was read by the quick reading (its body is then counted here).
  bool quick() const noexcept { return quick_; }

  void body_limit(std::uint64_t limit) {
    body_limit_ = limit;
    base::body_limit(limit);
  }
  void header_limit(std::uint32_t limit) {
    header_limit_ = limit;
    base::header_limit(limit);
  }
  void skip(bool v) {
    skip_ = v;
    base::skip(v);
  }

  std::size_t put(boost::asio::const_buffer buffer, error_code& ec) {
    if (quick_) return put_body(static_cast<const char*>(buffer.data()), buffer.size(), ec);
    if (quick_heads && !beast_engaged_ && !skip_) {
      const std::size_t head = read_head(static_cast<const char*>(buffer.data()), buffer.size());
      if (head != 0) {
        ec = {};
        if (!eager() || remaining_ == 0 || head == buffer.size()) return head;
        return head + put_body(static_cast<const char*>(buffer.data()) + head, buffer.size() - head, ec);
      }
    }
    const std::size_t n = base::put(buffer, ec);
    if (n != 0) beast_engaged_ = true;
    return n;
  }
  void put_eof(error_code& ec) {
    if (!quick_) return base::put_eof(ec);
    ec = remaining_ == 0 ? error_code{} : error_code(boost::beast::http::error::partial_message);
  }
  bool got_some() const { return quick_ || base::got_some(); }
  bool is_header_done() const { return quick_ || base::is_header_done(); }
  bool is_done() const { return quick_ ? remaining_ == 0 : base::is_done(); }
  bool chunked() const { return !quick_ && base::chunked(); }
  bool keep_alive() const {
    if (!quick_) return base::keep_alive();
    return http11_ ? !connection_close_ : connection_keep_alive_;
  }
  boost::optional<std::uint64_t> content_length() const {
    if (!quick_) return base::content_length();
    return length_;
  }
  boost::optional<std::uint64_t> content_length_remaining() const {
    if (!quick_) return base::content_length_remaining();
    return remaining_;
  }

 private:
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // never called for a response
  }
  void on_response_impl(int code, string_view phrase, int, error_code&) override {
    status = code;
    reason.assign(phrase.data(), phrase.size());
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    add_field(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body.data(), body.size(), ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body.data(), body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  void add_field(std::string_view name, std::string_view value) {
    std::string n(name), v(value);
    // The first field through `set`, which makes room for a usual head at once (nothing to replace yet).
    if (headers.empty())
      headers.set(std::move(n), std::move(v));
    else
      headers.add(std::move(n), std::move(v));
  }

  std::size_t take(const char* data, std::size_t size, error_code& ec) {
    if (sink != nullptr) {
      // Bytes read straight into the sink's room (State::read_more) are appended where they lie:
      // their copy onto themselves is none (glibc's memcpy returns at once when source and
      // destination are one, past a few hundred bytes; a shorter block is a few moves).
      const std::size_t n = std::min(sink->capacity() - sink->size(), size);
      sink->append(data, n);
      if (n < size) ec = boost::beast::http::error::need_buffer;
      return n;
    }
    const std::size_t n = std::min(room_size, size);
    if (n > 0) std::memcpy(room, data, n);
    room += n;
    room_size -= n;
    if (n < size) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  // The body of a quick head: as Beast's reading of a body of declared length, at most what is
  // left of it, as much as the room takes.
  std::size_t put_body(const char* data, std::size_t size, error_code& ec) {
    ec = {};
    const std::size_t offered = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
    const std::size_t n = take(data, offered, ec);
    remaining_ -= n;
    return n;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // What a quick head's value and reason may hold: visible ASCII and spaces (no tab, no byte
  // past 0x7e, no control character; Beast takes some of those too, and reads such heads).
  static constexpr auto kPlain = [] {
    std::array<bool, 256> table{};
    for (int c = ' '; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
    return table;
  }();
  static bool plain(const char* from, const char* to) {
    for (; from < to; ++from)
      if (!kPlain[static_cast<unsigned char>(*from)]) return false;
    return true;
  }

  // Reads a whole head of the usual form at `data`: its size, or 0 when it is left to Beast
  // (nothing of it is then kept).
  std::size_t read_head(const char* data, std::size_t size) {
    // Well within the limit, so that Beast, reading the same head, would not reach it either.
    const char* const last = data + std::min<std::size_t>(size, header_limit_ / 2);
    // The end of the line at `from`, its CR, where the line after it starts within `last` (a head
    // cut short is Beast's to wait for); null when it is not so, or the CR is not one of a CRLF.
    auto line_end = [last](const char* from) -> const char* {
      const auto* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(last - from)));
      if (cr == nullptr || last - cr < 3 || cr[1] != '\n') return nullptr;
      return cr;
    };
    // The status line: HTTP/1.x, three digits, a reason of plain characters.
    const char* p = data;
    const char* cr = line_end(p);
    if (cr == nullptr || cr - p < 14 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') ||
        p[8] != ' ' || !is_digit(p[9]) || !is_digit(p[10]) || !is_digit(p[11]) || p[12] != ' ' || cr[-1] == ' ' ||
        !plain(p + 13, cr))
      return 0;
    const int code = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
    if (code < 200 || code > 599 || code == 204 || code == 304) return 0;
    const std::string_view phrase(p + 13, static_cast<std::size_t>(cr - (p + 13)));
    // The fields, each `name: value` on a line of its own, up to the empty line.
    bool close = false, keep_alive = false, has_length = false;
    std::uint64_t length = 0;
    headers = Headers();
    for (p = cr + 2; p[0] != '\r'; p = cr + 2) {
      cr = line_end(p);
      // A line is not folded into the one before it, nor the next into it.
      if (cr == nullptr || is_space(p[0]) || is_space(cr[2])) return decline();
      const char* const name_at = p;
      while (is_token_char(static_cast<unsigned char>(*p))) ++p;
      if (p == name_at || *p != ':') return decline();
      const std::string_view name(name_at, static_cast<std::size_t>(p - name_at));
      for (++p; is_space(*p); ++p) {
      }
      const char* value_end = cr;
      while (value_end > p && value_end[-1] == ' ') --value_end;
      if (!plain(p, value_end)) return decline();
      const std::string_view value(p, static_cast<std::size_t>(value_end - p));
      switch (name.size()) {
        case 7:   // Upgrade
        case 16:  // Proxy-Connection
        case 17:  // Transfer-Encoding
          if (iequals(name, "upgrade") || iequals(name, "proxy-connection") || iequals(name, "transfer-encoding"))
            return decline();
          break;
        case 10:
          if (iequals(name, "connection")) {
            if (iequals(value, "close"))
              close = true;
            else if (iequals(value, "keep-alive"))
              keep_alive = true;
            else
              return decline();
          }
          break;
        case 14:
          if (iequals(name, "content-length")) {
            if (has_length || value.empty() || value.size() > 18) return decline();
            for (char c : value) {
              if (!is_digit(c)) return decline();
              length = length * 10 + static_cast<std::uint64_t>(c - '0');
            }
            has_length = true;
          }
          break;
        default:
          break;
      }
      if (headers.empty()) headers.reserve(8);  // room for a usual head at once
      headers.add(std::string(name), std::string(value));
    }
    // `p` is at the empty line: the head ends with its LF.
    if (last - p < 2 || p[1] != '\n' || !has_length || length > body_limit_) return decline();
    status = code;
    reason.assign(phrase);
    http11_ = data[7] == '1';
    connection_close_ = close;
    connection_keep_alive_ = keep_alive;
    length_ = length;
    remaining_ = length;
    quick_ = true;
    return static_cast<std::size_t>(p + 2 - data);
  }
  std::size_t decline() {
    headers = Headers();
    return 0;
  }

  std::uint64_t body_limit_ = 8 * 1024 * 1024;  // Beast's defaults for a response
  std::uint32_t header_limit_ = 8 * 1024;
  bool skip_ = false;
  bool beast_engaged_ = false;  // Beast has taken bytes of this head: it reads the rest
  bool quick_ = false;
  bool http11_ = false;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t remaining_ = 0;
};

}  // namespace zintra_clients::transport::detail
