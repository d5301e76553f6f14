#include <gtest/gtest.h>

#include <cstring>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/sse.hpp"

namespace zintra_clients::transport {
namespace {

std::vector<SseEvent> parse_in_pieces(std::string_view stream, std::size_t piece, SseParserOptions options = {}) {
  SseParser parser(options);
  std::vector<SseEvent> out;
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    parser.feed(stream.substr(i, piece));
    while (auto e = parser.next()) out.push_back(*e);
  }
  return out;
}

// The same through append + next_view, each view copied before the next call; pieces handed over
// as views or as strings to take over in turn, so both ways of appending are seen.
std::vector<SseEvent> parse_views_in_pieces(std::string_view stream, std::size_t piece, SseParserOptions options = {}) {
  SseParser parser(options);
  std::vector<SseEvent> out;
  bool owned = false;
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    if (owned)
      parser.append(std::string(stream.substr(i, piece)));
    else
      parser.append(stream.substr(i, piece));
    owned = !owned;
    while (auto e = parser.next_view()) out.push_back(e->to_event());
  }
  return out;
}

SseEvent ev(std::string data, std::string event = "message", std::string id = "",
            std::optional<std::int64_t> retry = {}) {
  return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

TEST(SseParser, FieldsCommentsAndLineEndings) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<SseEvent> events;
  };
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {ev("a"), ev("b")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
      {"mixed", "data: a\r\n\rdata: b\n\r\n", {ev("a"), ev("b")}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {ev("one\ntwo\n three")}},
      {"comments", ": keep-alive\n:\ndata: x\n: mid\n\n", {ev("x")}},
      {"event and id", "event: response.output_text.delta\nid: 7\ndata: {}\n\ndata: y\n\n",
       {ev("{}", "response.output_text.delta", "7"), ev("y", "message", "7")}},
      {"retry", "retry: 3000\ndata: r\n\nretry: x1\ndata: s\n\n", {ev("r", "message", "", 3000), ev("s")}},
      {"empty data field dispatches", "data\n\ndata:\n\n", {ev(""), ev("")}},
      {"no data: no event", "event: ping\n\nid: 3\n\n", {}},
      {"field without colon", "data\ndata\n\n", {ev("\n")}},
      {"unknown field ignored", "foo: bar\nData: x\ndata: y\n\nx-proxy: 1\ndata: z\n\n", {ev("y"), ev("z")}},
      {"comment of any bytes", ": caf\xE9 \xFF\ndata: y\n\n", {ev("y")}},
      {"bom", "\xEF\xBB\xBF" "data: bom\n\n", {ev("bom")}},
      {"id with NUL ignored", std::string("id: a\0b\ndata: n\n\n", 18), {ev("n")}},
      {"unterminated last event dropped", "data: a\n\ndata: partial\n", {ev("a")}},
      {"multibyte", "data: h\xC3\xA9llo \xF0\x9F\x98\x80\n\n", {ev("h\xC3\xA9llo \xF0\x9F\x98\x80")}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), c.stream.size() + 1}) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      EXPECT_EQ(parse_in_pieces(c.stream, piece), c.events);
      EXPECT_EQ(parse_views_in_pieces(c.stream, piece), c.events);
    }
  }
}

TEST(SseParser, EverySplitPointGivesTheSameEvents) {
  const std::string stream =
      "event: a\r\ndata: {\"delta\":\"\xE2\x82\xAC\"}\r\n\r\n: c\rdata: x\rdata: y\r\rid: 9\ndata: z\n\n";
  auto whole = parse_in_pieces(stream, stream.size());
  ASSERT_EQ(whole.size(), 3u);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseParser p;
    p.feed(std::string_view(stream).substr(0, cut));
    p.feed(std::string_view(stream).substr(cut));
    std::vector<SseEvent> got;
    while (auto e = p.next()) got.push_back(*e);
    EXPECT_EQ(got, whole) << "cut at " << cut;
    SseParser v;
    v.append(std::string(stream.substr(0, cut)));
    std::vector<SseEvent> viewed;
    while (auto e = v.next_view()) viewed.push_back(e->to_event());
    v.append(std::string_view(stream).substr(cut));
    while (auto e = v.next_view()) viewed.push_back(e->to_event());
    EXPECT_EQ(viewed, whole) << "views, cut at " << cut;
  }
}

// A line of many reads is searched for its end once, not once per read: the part already searched
// is skipped. Pieces of every size up to 9 bytes, written into the parser's buffer as a reader
// does, around line breaks of every kind, give the same events as the whole stream.
TEST(SseParser, LongLinesReadInPiecesThroughTheBufferGiveTheSameEvents) {
  const std::string long_text(5000, 'x');
  const std::string stream = "data: " + long_text + "\r\n\r" + "data: a" + long_text + "\rdata: b\n\n" +
                             "event: e\r\ndata: " + long_text + "\n\n";
  auto whole = parse_in_pieces(stream, stream.size());
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].data, long_text);
  EXPECT_EQ(whole[1].data, "a" + long_text + "\nb");
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    SseParser p;
    std::vector<SseEvent> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      p.append_target().append(stream, at, piece);
      p.appended();
      while (auto e = p.next_view()) got.push_back(e->to_event());
    }
    EXPECT_EQ(got, whole) << "pieces of " << piece;
  }
}

// Views point into the parser's buffer or, for data of several lines and for fields kept across
// chunks, into strings it reuses: a stream that mixes those kinds, cut at every size, with the
// buffer taken over from the appended strings.
TEST(SseParser, ViewsOfJoinedAndKeptFields) {
  const std::string stream =
      "event: first\ndata: one\ndata: two\n\n"    // joined data
      "event: second\ndata: three\n\n"             // plain
      "data: four\ndata: five\ndata: six\n\n"     // joined again, over the first's join
      ": comment\nevent: a-long-event-name-beyond-the-small-string-size\ndata: seven\n\n";
  const std::vector<SseEvent> expected = {ev("one\ntwo", "first"), ev("three", "second"), ev("four\nfive\nsix"),
                                          ev("seven", "a-long-event-name-beyond-the-small-string-size")};
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SseParser p;
    std::vector<SseEvent> got;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      p.append(std::string(stream.substr(i, piece)));
      while (auto e = p.next_view()) got.push_back(e->to_event());
    }
    EXPECT_EQ(got, expected) << "piece " << piece;
  }
}

TEST(SseParser, FedEventsComeFirstThroughViews) {
  SseParser p({.done_sentinel = "[DONE]"});
  p.feed("data: 1\n\ndata: 2\n\ndata: 3");
  p.append("\n\ndata: [DONE]\n\ndata: 4\n\n");
  std::vector<std::string> data;
  while (auto e = p.next_view()) data.emplace_back(e->data);
  EXPECT_EQ(data, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(p.done());
  EXPECT_FALSE(p.has_partial_event());
}

TEST(SseParser, DoneSentinelEndsTheStream) {
  SseParser p({.done_sentinel = "[DONE]"});
  p.feed("data: 1\n\ndata: [DONE]\n\ndata: 2\n\n");
  EXPECT_EQ(p.next(), ev("1"));
  EXPECT_FALSE(p.next());
  EXPECT_TRUE(p.done());
  SseParser plain;
  plain.feed("data: [DONE]\n\n");
  EXPECT_EQ(plain.next(), ev("[DONE]"));
}

TEST(SseParser, ReportsPartialEvent) {
  SseParser p;
  p.feed("data: a\n\n");
  EXPECT_FALSE(p.has_partial_event());
  p.feed("data: b\n");
  EXPECT_TRUE(p.has_partial_event());
  p.feed("\n");
  EXPECT_FALSE(p.has_partial_event());
  p.feed("da");
  EXPECT_TRUE(p.has_partial_event());
}

// The bytes of `body` appended in pieces of `piece` bytes, every event taken as it comes; the
// number of events into `events`. `ended`: the body's end is told after its last byte.
SseParser parsed_in_pieces(const std::string& body, std::size_t piece, std::size_t& events, bool ended = false,
                           SseParserOptions options = {}) {
  SseParser parser(std::move(options));
  events = 0;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    parser.append(std::string_view(body).substr(i, piece));
    while (parser.next_view()) ++events;
  }
  if (ended) {
    parser.end_of_body();
    while (parser.next_view()) ++events;
  }
  return parser;
}

// A body that is no event stream is known by the lines before its first field, in pieces of any
// size, as soon as what came of them shows what no stream sends; it then keeps its bytes from that
// line on, as they came, and hands out no event. What the standard ignores there (blank lines,
// comments of any bytes, fields it does not know whose name is plain text) decides nothing, and a
// stream that ends inside a field name was cut.
TEST(SseParser, KnowsABodyThatIsNoEventStreamByTheLinesBeforeItsFirstField) {
  const std::string html = "<!DOCTYPE html>\r\n<html>\r\n<title>Sign in</title>\r\n";
  const std::string error_object = "{\"error\": {\"message\": \"denied\"}}";
  struct Case {
    std::string body;
    std::optional<std::string> kept;  // nullopt: not refused (a stream, or nothing decided yet)
    bool json = false;
    std::size_t events = 0;
  };
  const std::vector<Case> cases = {
      // Pages, prose, binary: what no stream sends.
      {html, html},
      {"<html><title>Sign in</title></html>", "<html><title>Sign in</title></html>"},
      {"\n\r\n<html>\ndata: {}\n\n", "<html>\ndata: {}\n\n"},
      {"Unauthorized\n", "Unauthorized\n"},
      {"events\n", "events\n"},
      {"Service Unavailable", "Service Unavailable"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
      {"Error \"quota\": exceeded\n", "Error \"quota\": exceeded\n"},
      {"a<b: c\n", "a<b: c\n"},
      {" \n", " \n"},
      {"\x89PNG\r\n\x1a\n", "\x89PNG\r\n\x1a\n"},
      {"\x1f\x8b\x08\x00", "\x1f\x8b\x08\x00"},
      {"x-proxy: caf\xE9\ndata: x\n\n", "x-proxy: caf\xE9\ndata: x\n\n"},
      {"x-proxy: a\x01" "b\n", "x-proxy: a\x01" "b\n"},
      // After lines the standard ignores, from the line that shows it.
      {": keep-alive\n<html>", "<html>"},
      {"x-proxy: hello\n\nHTTP/1.1 401\n", "HTTP/1.1 401\n"},
      {":\xFF\xD8\xFF binary\n\xFF\xD8\xFF\xE0", "\xFF\xD8\xFF\xE0"},
      // JSON in the stream's place.
      {"\xEF\xBB\xBF" + error_object, error_object, true},
      {"\n" + error_object + "\n", error_object + "\n", true},
      {"[{\"error\": 1}]", "[{\"error\": 1}]", true},
      {"  {\"error\": 1}", "  {\"error\": 1}", true},
      // Streams, and what decides nothing yet.
      {"event: ping\n\n", std::nullopt},
      {"retry: 10\n<html>", std::nullopt},
      {"data\n\n", std::nullopt, false, 1},
      {"\xEF\xBB\xBF" "data: {}\n\n", std::nullopt, false, 1},
      {"x-proxy: hello\nData: x\n: caf\xE9\n\ndata: {}\n\n", std::nullopt, false, 1},
      {"X-Request-Id: 5f0c\r\n:\r\nid: 1\r\ndata: {}\r\n\r\n", std::nullopt, false, 1},
      {"\xC3\xBC" "ber: 1\ndata: {}\n\n", std::nullopt, false, 1},
      {":caf\xC3", std::nullopt},
      {"x-proxy: caf\xC3", std::nullopt},
      {"Unauthorized", std::nullopt},
      {"eve", std::nullopt},
      {"dat", std::nullopt},
      {"\xEF\xBB", std::nullopt},
      {"  ", std::nullopt},
      {"\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(3), c.body.size() + 1}) {
      SCOPED_TRACE(c.body + " in pieces of " + std::to_string(piece));
      std::size_t events = 0;
      const SseParser parser = parsed_in_pieces(c.body, piece, events);
      EXPECT_EQ(parser.foreign(), c.kept.has_value());
      EXPECT_EQ(parser.foreign_json(), c.json);
      EXPECT_EQ(parser.foreign_bytes(), c.kept.value_or(""));
      EXPECT_EQ(events, c.events);
    }
  }
  // Decided by the first bytes, long before the line ends.
  for (const char* start : {"<", "{", "Service ", "\x89"}) {
    SseParser parser;
    parser.append(start);
    EXPECT_FALSE(parser.next_view());
    EXPECT_TRUE(parser.foreign()) << start;
  }
}

// At the end of the body, its unfinished first line is judged as a line that ended there; a field
// name it knows cut short, or a line the standard ignores, leaves a stream that was cut.
TEST(SseParser, JudgesAnUnfinishedFirstLineAtTheEndOfTheBody) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Unauthorized", true}, {"x-proxy", true}, {"\xC3", true}, {"x-proxy: caf\xC3", true},
      {"dat", false},         {"data", false},   {"retry", false}, {": keep", false},
      {"x-proxy: a", false},  {"\xEF\xBB", false}, {"", false},
  };
  for (const auto& [body, refused] : cases) {
    for (std::size_t piece : {std::size_t(1), body.size() + 1}) {
      SCOPED_TRACE(body + " in pieces of " + std::to_string(piece));
      std::size_t events = 0;
      const SseParser parser = parsed_in_pieces(body, piece, events, /*ended=*/true);
      EXPECT_EQ(parser.foreign(), refused);
      EXPECT_EQ(events, 0u);
    }
  }
}

// What comes before the first field is bounded: past kMaxSseOpeningBytes of lines the standard
// ignores (comments, fields it does not know, blank lines), the body is none; padding far below
// it, and a first event of any size, are a stream.
TEST(SseParser, BoundsTheLinesBeforeTheFirstField) {
  std::string keep_alives;
  while (keep_alives.size() <= kMaxSseOpeningBytes) keep_alives += ": ping - 2026-12-26 02:00:00.000000+00:00\r\n\r\n";
  const std::string padding = ":" + std::string(2048, ' ') + "\n";
  const std::string big_event = "data: \"" + std::string(kMaxSseOpeningBytes * 2, 'x') + "\"\n\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {keep_alives + "data: {}\n\n", true},
      {": " + std::string(kMaxSseOpeningBytes, 'x') + "\ndata: {}\n\n", true},
      {"x-pad: " + std::string(kMaxSseOpeningBytes, 'x'), true},
      {std::string(kMaxSseOpeningBytes + 1, '\n') + "data: {}\n\n", true},
      {padding + "data: {}\n\n", false},
      {padding + big_event, false},
  };
  for (const auto& [body, refused] : cases) {
    for (std::size_t piece : {std::size_t(1000), body.size() + 1}) {
      SCOPED_TRACE(body.substr(0, 20) + " in pieces of " + std::to_string(piece));
      std::size_t events = 0;
      const SseParser parser = parsed_in_pieces(body, piece, events);
      EXPECT_EQ(parser.foreign(), refused);
      EXPECT_EQ(events, refused ? 0u : 1u);
    }
  }
}

// A body that is no stream keeps only a head of itself, however much of it is appended (through
// either way of appending), and its lines stay under the cap.
TEST(SseParser, KeepsABoundedHeadOfABodyThatIsNoStream) {
  std::string page = "<html>\n";
  while (page.size() < (std::size_t(1) << 20)) page += "<p>" + std::string(200, 'x') + "</p>\n";
  const SseParserOptions options{.max_foreign_bytes = 64 << 10};
  std::size_t events = 0;
  const SseParser appended = parsed_in_pieces(page, 4096, events, false, options);
  EXPECT_TRUE(appended.foreign());
  EXPECT_EQ(appended.foreign_bytes(), page.substr(0, options.max_foreign_bytes));
  SseParser written(options);
  for (std::size_t i = 0; i < page.size(); i += 4096) {
    const std::string_view piece = std::string_view(page).substr(i, 4096);
    written.append_target().append(piece);
    written.appended();
    EXPECT_FALSE(written.next_view());
  }
  EXPECT_EQ(written.foreign_bytes(), page.substr(0, options.max_foreign_bytes));
  // The default bound, past a page several times its size.
  SseParser parser;
  const std::string piece = "<p>" + std::string(65530, 'x') + "\n";
  for (std::size_t fed = 0; fed < 4 * kDefaultMaxSseForeignBytes; fed += piece.size()) {
    parser.append(piece);
    EXPECT_FALSE(parser.next_view());
  }
  EXPECT_EQ(parser.foreign_bytes().size(), kDefaultMaxSseForeignBytes);
}

// One line, or one event's joined data, over the cap is refused as a protocol error, however it
// arrives: unfinished, whole in one read, or as many short data lines; up to the cap is read.
TEST(SseParser, RefusesALineOrAnEventOverItsCap) {
  const std::size_t cap = 32;
  const std::string at_cap(cap - 6, 'x');  // "data: " + 26 bytes: a line of exactly the cap
  struct Case {
    const char* name;
    std::string stream;
    std::size_t piece;
    bool refused;
  };
  const Case cases[] = {
      {"line at the cap", "data: " + at_cap + "\n\n", 1000, false},
      {"unfinished line over the cap", "data: " + std::string(40, 'x'), 1000, true},
      {"unfinished line over the cap, byte by byte", "data: " + std::string(40, 'x'), 1, true},
      {"whole line over the cap", "data: " + std::string(40, 'x') + "\n\n", 1000, true},
      {"comment line over the cap", ": " + std::string(40, 'x') + "\n", 1000, true},
      {"page line over the cap", "<" + std::string(40, 'x'), 1000, true},
      {"page line over the cap, byte by byte", "<" + std::string(40, 'x'), 1, true},
      {"later page line over the cap", "<html>\n" + std::string(40, 'x') + "\n", 1000, true},
      {"later page line over the cap, in pieces", "<html>\n" + std::string(40, 'x') + "\n", 5, true},
      {"page lines under the cap", "<html>\n" + std::string(20, 'x') + "\r\n" + std::string(20, 'x') + "\n", 3,
       false},
      {"event data over the cap in short lines",
       "data: 0123456789\ndata: 0123456789\ndata: 0123456789\ndata: 0123456789\n\n", 7, true},
      {"event data at the cap in short lines", "data: 0123456789abcde\ndata: 0123456789\n\n", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser parser({.max_event_bytes = cap});
    parser.set_source("POST", "https://user:pw@api.example.com/v1/stream?key=secret");
    std::string error;
    try {
      for (std::size_t i = 0; i < c.stream.size(); i += c.piece) {
        parser.append(std::string_view(c.stream).substr(i, c.piece));
        while (parser.next_view()) {
        }
      }
    } catch (const RemoteProtocolError& e) {
      error = e.what();
      EXPECT_EQ(e.attribute("request")["url"], "https://***@api.example.com/v1/stream");
      EXPECT_EQ(e.attribute("request")["method"], "POST");
    }
    EXPECT_EQ(!error.empty(), c.refused) << error;
    if (c.refused) {
      EXPECT_NE(error.find("limit of 32 bytes"), std::string::npos) << error;
    }
  }
}

// The parser's buffer: bytes kept in order through growth (small steps and one of several
// megabytes, which takes the large-buffer road), dropping read bytes from the front, and a move.
TEST(ByteBuffer, KeepsBytesThroughGrowthErasingAndMoves) {
  ByteBuffer buffer;
  std::string expected;
  const std::string big(std::size_t(6) << 20, 'b');
  for (const std::string& piece : {std::string("a"), std::string(300, 'x'), big, std::string("tail")}) {
    buffer.append(piece);
    expected += piece;
    ASSERT_EQ(buffer.view(), expected);
    ASSERT_GE(buffer.capacity(), buffer.size());
  }
  buffer.erase_front(301);
  expected.erase(0, 301);
  EXPECT_EQ(buffer.view(), expected);
  buffer.append(std::string_view("0123456789"), 2, 3);
  expected += "234";
  EXPECT_EQ(buffer.view(), expected);
  ByteBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.view(), expected);
  EXPECT_TRUE(buffer.empty());  // a moved-from buffer is empty and usable
  buffer.append("again");
  EXPECT_EQ(buffer.view(), "again");
  moved.erase_front(moved.size());
  EXPECT_TRUE(moved.empty());

  // Written straight into its room, past the size where it becomes a mapping of its own (grown
  // by moving its pages): the bytes stay, through a move-assignment too.
  ByteBuffer filled;
  std::string written;
  for (std::size_t i = 0; written.size() < (std::size_t(70) << 20); ++i) {
    const std::size_t n = std::size_t(3) << 20;
    char* room = filled.room(n);
    ASSERT_GE(filled.spare(), n);
    std::memset(room, static_cast<char>('a' + i % 26), n);
    filled.commit(n);
    written.append(n, static_cast<char>('a' + i % 26));
    ASSERT_EQ(filled.size(), written.size());
  }
  EXPECT_TRUE(filled.view() == written);
  filled.erase_front(5);
  moved = std::move(filled);
  EXPECT_TRUE(moved.view() == std::string_view(written).substr(5));
  filled.append("small again");
  EXPECT_EQ(filled.view(), "small again");
}

}  // namespace
}  // namespace zintra_clients::transport
