#include "http_client_internal.hpp"

#include <boost/beast/core/read_size.hpp>

#include <array>
#include <type_traits>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::transport {

using namespace detail;

ResponseStream::ResponseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::~ResponseStream() {
  if (state_ && !state_->finished) state_->abandon();
}
int ResponseStream::status_code() const noexcept { return state_->status; }
const std::string& ResponseStream::reason_phrase() const noexcept { return state_->reason; }
const Headers& ResponseStream::headers() const noexcept { return state_->headers; }
const std::string& ResponseStream::url() const noexcept { return state_->url; }
const std::string& ResponseStream::method() const noexcept { return state_->method; }
void ResponseStream::end_reads_by(TimePoint deadline) noexcept {
  if (!state_->deadline || deadline < *state_->deadline) state_->deadline = deadline;
}
Task<bool> ResponseStream::read_what_arrives(std::string& out, std::size_t limit, Duration wait) {
  end_reads_by(std::chrono::steady_clock::now() + wait);
  try {
    auto reading = read_into(out, limit);
    co_return co_await std::move(reading);
  } catch (const zintra_core::ExternalError& e) {
    if (!e.is_instance(error_names::kHTTPError)) throw;
  }
  co_return false;
}

void ResponseStream::close() {
  if (!state_->finished) state_->abandon();
}

bool ResponseStream::State::parse_buffered() {
  if (conn->buffer.size() == 0) return false;
  error_code ec;
  conn->buffer.consume(parser->put(conn->buffer.data(), ec));
  if (ec == http::error::need_more) return false;
  if (ec == http::error::need_buffer) return true;
  if (ec) {
    abandon();
    raise_io_error(Phase::read_body, ec, method, url, false);  // the parser's verdict: no wait
  }
  return true;
}

namespace {

// Where a body read whole may be read straight into its string: nothing of it waits in the
// connection's buffer, its length is declared (so the string's part of a read ends with it), the
// string has room, and the connection is plain TCP (a TLS stream fills only the first buffer of a
// read, so bytes after the body would not be seen with it). The room to read into, at most what
// is left of the body.
std::size_t direct_room(ResponseStream::State& s) {
  const ResponseParser& parser = *s.parser;
  if (parser.sink == nullptr || s.conn->buffer.size() != 0 || s.conn->stream.is_tls() || !parser.is_header_done() ||
      parser.chunked())
    return 0;
  const auto remaining = parser.content_length_remaining();
  if (!remaining) return 0;
  const std::size_t spare = parser.sink->capacity() - parser.sink->size();
  return static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, spare));
}

}  // namespace

Task<void> ResponseStream::State::read_more() {
  error_code ec;
  error_code parsed;  // the parser's verdict on bytes read straight into the body
  try {
    if (const std::size_t direct = direct_room(*this); direct != 0) {
      // The bytes land where the body's text goes; the parser then takes them where they lie (the
      // sink's append of its own room copies nothing), with no copy through the connection's
      // buffer. Whatever comes after the body goes on into the connection's buffer in the same
      // read, as a read into that buffer alone would have taken it: a connection with bytes left
      // unread never returns to the pool.
      std::string& body = *parser->sink;
      char* const at = body.data() + body.size();
      if (conn->buffer.capacity() < kBufferSize) conn->buffer.reserve(kBufferSize);
      const std::array<asio::mutable_buffer, 2> into{
          asio::buffer(at, direct), conn->buffer.prepare(boost::beast::read_size(conn->buffer, kBufferSize))};
      auto reading = start_read(*conn, into, wait_budget(timeouts.read, deadline), ec);
      const std::size_t n = co_await std::move(reading);
      const std::size_t in_body = std::min(n, direct);
      end_read(*conn, n - in_body, ec);
      // All of it is the body's, which has room for it: the parser takes it whole or fails.
      if (in_body != 0 && parser->put(asio::buffer(at, in_body), parsed) < in_body && !parsed)
        parsed = http::error::partial_message;
      if (parsed == http::error::need_more) parsed = {};
    } else {
      // Beast's rule for the room of a read: as much as the buffer has, at least 512 bytes (a
      // buffer left at the size of the head would take a long body in pieces of that size).
      if (conn->buffer.capacity() < read_size) conn->buffer.reserve(read_size);
      const std::size_t room = boost::beast::read_size(conn->buffer, kMaxReadSize);
      if (room == 0) {
        ec = http::error::buffer_overflow;
      } else {
        const std::size_t before = conn->buffer.size();
        auto reading = start_read(*conn, room, wait_budget(timeouts.read, deadline), ec);
        const std::size_t n = co_await std::move(reading);
        end_read(*conn, n, ec);
        if (!ec && read_size < kMaxReadSize && conn->buffer.size() >= before + room) read_size *= 2;
      }
    }
    // A body that runs to the server's close ends there; any other ends early.
    if (ec == asio::error::eof) {
      ec = {};
      parser->put_eof(ec);
    }
  } catch (...) {
    abandon();
    throw;
  }
  if (parsed) {
    abandon();
    raise_io_error(Phase::read_body, parsed, method, url, false);  // the parser's verdict: no wait
  }
  if (ec) {
    abandon();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    raise_io_error(Phase::read_body, ec, method, url, was_cancelled(cancellation));
  }
}

Task<std::optional<std::string>> ResponseStream::next() {
  std::string piece;
  auto reading = next_into(piece);
  if (!co_await std::move(reading)) co_return std::nullopt;
  co_return piece;
}

namespace {

// The next piece of the body appended to `out` (a string, or the SSE parser's buffer). A buffer
// of the SSE parser takes the bytes of a body with no coding to undo straight into its room, all
// of its spare room offered at once: no copy through the stream's own buffer, and a long event
// grows the parser's buffer in place.
template <class Out>
Task<bool> next_piece_into(ResponseStream::State& s, Out& out) {
  using State = ResponseStream::State;
  while (!s.finished) {
    if (s.parser->is_done()) {
      try {
        for (auto& decoder : s.decoders) decoder->finish(s.method, s.url);
      } catch (...) {
        s.abandon();
        throw;
      }
      s.finish();
      break;
    }
    const bool direct = std::is_same_v<Out, ByteBuffer> && s.decoders.empty();
    char* room = nullptr;
    std::size_t room_size = State::kBufferSize;
    if constexpr (std::is_same_v<Out, ByteBuffer>) {
      if (direct) {
        room = out.room(s.read_size);
        room_size = out.spare();
      }
    }
    if (!direct) {
      if (!s.buffer) s.buffer = std::make_unique<char[]>(State::kBufferSize);
      room = s.buffer.get();
    }
    ResponseParser& parser = *s.parser;
    parser.room = room;
    parser.room_size = room_size;
    // What the buffered bytes gave is handed over before anything more is read, also when they
    // ended in an unfinished piece.
    const bool parsed_all = !s.parse_buffered();
    const std::size_t n = room_size - parser.room_size;
    if (n == 0) {
      if (parsed_all) {
        auto reading = s.read_more();
        co_await std::move(reading);
      }
      continue;
    }
    s.raw_total += n;
    if (s.decoders.empty()) {
      if (s.raw_total > s.client->options.max_response_bytes) {
        s.abandon();
        throw ResponseTooLarge("Response body exceeds the configured limit", s.method, s.url);
      }
      if constexpr (std::is_same_v<Out, ByteBuffer>) {
        out.commit(n);
      } else {
        out.append(room, n);
      }
      co_return true;
    }
    std::string piece(room, n);
    try {
      for (auto& decoder : s.decoders) {
        std::string decoded;
        decoder->feed(piece, decoded, s.method, s.url);
        piece = std::move(decoded);
        if (piece.empty()) break;
      }
    } catch (...) {
      s.abandon();
      throw;
    }
    if (!piece.empty()) {
      out.append(piece);
      co_return true;
    }
  }
  co_return false;
}

}  // namespace

Task<bool> ResponseStream::next_into(std::string& out) { return next_piece_into(*state_, out); }
Task<bool> ResponseStream::next_into(ByteBuffer& out) { return next_piece_into(*state_, out); }

Response ResponseStream::head() const {
  Response r;
  r.status_code = state_->status;
  r.reason_phrase = state_->reason;
  r.headers = state_->headers;
  r.url = state_->url;
  r.method = state_->method;
  return r;
}

Task<Response> ResponseStream::read_all() {
  Response r = head();
  while (true) {
    auto reading = next_into(r.body);
    if (!co_await std::move(reading)) break;
  }
  co_return r;
}

Task<bool> ResponseStream::read_into(std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    auto reading = next_into(out);
    if (!co_await std::move(reading)) co_return true;
  }
  co_return false;
}

Task<void> ResponseStream::raise_for_status() {
  if (state_->status < 400) co_return;
  Response r = co_await read_all();
  r.raise_for_status();
}

}  // namespace zintra_clients::transport
