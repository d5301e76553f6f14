// The response parser's quick reading of the usual head against Beast's reading of every head:
// for ordinary and hostile heads alike, fed whole and in pieces as reads bring them, both give the
// same status, reason, fields, framing, body, keep-alive rule, bytes left over and error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "response_parser_drive.hpp"

namespace zintra_clients::transport::detail {
namespace {

using namespace testing;
using namespace std::string_literals;

// Joins the status line and the field lines into one head. Each field line brings its own CRLF, so
// the last CRLF added here is the blank line that ends the head: "content-length: 0\r\n" becomes
// "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n". Neither argument is checked, which lets rows
// pass malformed lines through.
std::string head(std::string_view fields, std::string_view status_line = "HTTP/1.1 200 OK") {
  return std::string(status_line) + "\r\n" + std::string(fields) + "\r\n";
}

// Every row goes through drive() with the quick reading off and on, at several read sizes. When
// the head itself fails, drive() fills in only the error and the bytes left, so those rows compare
// just these two; "body cut short" fails later and still compares status, fields and partial body.
TEST(ResponseParser, QuickHeadsReadAsBeastReadsThem) {
  // 70 * 1024 = 71680 bytes, past kHeadLimit (65536), so this one value breaks the header limit
  // whether or not the head ever ends.
  const std::string big(70 * 1024, 'a');
  const struct Row {
    const char* what;
    // A std::string keeps its length, so bytes after a NUL survive; the rows with a NUL need the s
    // suffix for the same reason, as a plain literal would stop at the NUL.
    std::string wire;
    // False covers two cases: a valid head left to Beast, such as a folded line, and a head that
    // fails, since drive() copies the flag only once a head is read without error.
    bool quick;           // read by the quick reading when it comes whole
    // An empty value means the whole message is read without error.
    error_code error;     // Beast's verdict, which the quick reading must keep
    // Makes drive() call skip(true), so a reply with Content-Length: 5 and no body is complete
    // instead of ending as a partial message. Last and defaulted, so that other rows can leave it
    // out.
    bool head_request = false;
  } rows[] = {
      {"plain", head("Content-Type: application/json\r\nContent-Length: 5\r\n") + "hello", true, {}},
      {"bytes after the body", head("Content-Length: 2\r\n") + "hiHTTP/1.1 200 OK\r\n", true, {}},
      {"no fields but the length", head("content-length: 0\r\n"), true, {}},
      {"white space about values", head("Content-Length:   3  \r\nX-Empty:\r\nX-Words: a  b \r\n") + "abc", true, {}},
      {"1.0 kept alive", head("Connection: keep-alive\r\nContent-Length: 1\r\n", "HTTP/1.0 200 OK") + "x", true, {}},
      {"1.0 not kept", head("Content-Length: 1\r\n", "HTTP/1.0 200 OK") + "x", true, {}},
      {"1.1 closed", head("Connection: Close\r\nContent-Length: 1\r\n") + "x", true, {}},
      {"error status", head("Content-Length: 4\r\n", "HTTP/1.1 503 Service Unavailable") + "busy", true, {}},
      {"body cut short", head("Content-Length: 10\r\n") + "short", true, http::error::partial_message},
      {"length over the limit", head("Content-Length: 1001\r\n") + "x", false, http::error::body_limit},
      {"connection list", head("Connection: keep-alive, Upgrade\r\nContent-Length: 1\r\n") + "x", false, {}},
      {"folded line", head("X-A: one\r\n two\r\nContent-Length: 1\r\n") + "x", false, {}},
      {"folded first line of fields", head(" X-A: one\r\nContent-Length: 1\r\n") + "x", false, http::error::bad_field},
      {"same length twice", head("Content-Length: 1\r\nContent-Length: 1\r\n") + "x", false, {}},
      {"conflicting lengths", head("Content-Length: 1\r\nContent-Length: 2\r\n") + "xy", false,
       http::error::multiple_content_length},
      {"length list", head("Content-Length: 1, 1\r\n") + "x", false, {}},
      {"length not a number", head("Content-Length: 1x\r\n") + "x", false, http::error::bad_content_length},
      {"negative length", head("Content-Length: -1\r\n"), false, http::error::bad_content_length},
      {"length past 64 bits", head("Content-Length: 99999999999999999999999\r\n"), false,
       http::error::bad_content_length},
      {"length then chunked", head("Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"), false,
       http::error::bad_transfer_encoding},
      {"chunked then length", head("Transfer-Encoding: chunked\r\nContent-Length: 1\r\n"), false,
       http::error::bad_content_length},
      {"chunked", head("Transfer-Encoding: chunked\r\n") + "5;ext=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\n", false, {}},
      {"bad chunk size", head("Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n", false,
       http::error::bad_chunk},
      {"huge field", head("X-Big: " + big + "\r\nContent-Length: 1\r\n") + "x", false, http::error::header_limit},
      {"huge head never ended", "HTTP/1.1 200 OK\r\nX-Big: " + big, false, http::error::header_limit},
      {"NUL in a value", head("X-A: a\0b\r\nContent-Length: 1\r\n"s) + "x", false,
       http::error::bad_value},
      {"NUL in a name", head("X\0A: b\r\nContent-Length: 1\r\n"s) + "x", false,
       http::error::bad_field},
      {"obs-text in a value", head("X-A: caf\xc3\xa9\r\nContent-Length: 1\r\n") + "x", false, {}},
      {"obs-text in the reason", head("Content-Length: 1\r\n", "HTTP/1.1 200 \xc3\x89tat") + "x", false, {}},
      {"tab in a value", head("X-A: a\tb\r\nContent-Length: 1\r\n") + "x", false, {}},
      {"CR alone in a value", head("X-A: a\rb\r\nContent-Length: 1\r\n") + "x", false,
       http::error::bad_line_ending},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false, http::error::bad_reason},
      {"space before the colon", head("X-A : b\r\nContent-Length: 1\r\n") + "x", false, http::error::bad_field},
      {"empty name", head(": b\r\nContent-Length: 1\r\n") + "x", false, http::error::bad_field},
      {"upgrade field", head("Upgrade: websocket\r\nContent-Length: 1\r\n") + "x", false, {}},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", false, {}},
      {"no content with a length", head("Content-Length: 5\r\n", "HTTP/1.1 204 No Content"), false, {}},
      {"not modified", head("Content-Length: 5\r\n", "HTTP/1.1 304 Not Modified"), false, {}},
      {"reply to HEAD", head("Content-Length: 5\r\n"), false, {}, true},
      {"close framing", head("Content-Type: text/plain\r\n", "HTTP/1.0 200 OK") + "to the close", false, {}},
      {"version 2", head("Content-Length: 1\r\n", "HTTP/2.0 200 OK") + "x", false, http::error::bad_version},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", false, http::error::bad_version},
      {"status not digits", head("Content-Length: 1\r\n", "HTTP/1.1 2x0 OK") + "x", false, http::error::bad_status},
      {"no reason", head("Content-Length: 1\r\n", "HTTP/1.1 200") + "x", false, http::error::bad_status},
      {"empty reason", head("Content-Length: 1\r\n", "HTTP/1.1 200 ") + "x", false, {}},
      {"status past 599", head("Content-Length: 1\r\n", "HTTP/1.1 600 Odd") + "x", false, {}},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", false, http::error::partial_message},
      {"nothing at all", "", false, http::error::end_of_stream},
  };
  for (const Row& row : rows) {
    // Pins Beast's own verdict first: the comparison below would also pass if both readings gave
    // the same unexpected error.
    EXPECT_EQ(drive(row.wire, row.wire.size() + 1, false, row.head_request).ec, row.error) << row.what;
    // One more than the size brings the whole wire in a single read, even an empty one; one byte a
    // read cuts at every position, and 7 and 40 leave cuts inside lines.
    for (std::size_t piece : {row.wire.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
      const Outcome beast = drive(row.wire, piece, false, row.head_request);
      const Outcome quick = drive(row.wire, piece, true, row.head_request);
      // Outcome's equality leaves out `quick`, which differs by design between the two; it does
      // compare `left`, so a reading that takes bytes of a following response fails here.
      EXPECT_EQ(quick, beast) << row.what << ", reads of " << piece;
      // Which reading takes a head that comes in pieces is not fixed here, only that the results
      // agree. Wires shorter than 40 bytes also come whole at that size and are checked again.
      if (piece > row.wire.size()) {
        EXPECT_EQ(quick.quick, row.quick) << row.what;
      }
    }
  }
}

}  // namespace
}  // namespace zintra_clients::transport::detail
