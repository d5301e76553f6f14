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
// number of events into `events`.
SseParser parsed_in_pieces(const std::string& body, std::size_t piece, std::size_t& events, SseParserOptions options = {}) {
  SseParser parser(std::move(options));
  events = 0;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    parser.append(std::string_view(body).substr(i, piece));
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

// A body that ends before its lines show what no stream sends is a stream cut short, whatever its
// unfinished first line holds: the line never ended, so it showed nothing. Ended, the same line is
// judged.
TEST(SseParser, ABodyEndingInsideItsFirstLineWithoutASignWasCut) {
  const std::vector<std::string> unfinished = {"Unauthorized", "x-prox", "x-proxy", "Dat",   "dat",
                                               "data",         "retry",  "x-proxy:", "x-proxy: a", ": keep",
                                               "\xC3",         "x-proxy: caf\xC3", "\xEF\xBB", "  "};
  for (const std::string& body : unfinished) {
    for (std::size_t piece : {std::size_t(1), body.size() + 1}) {
      SCOPED_TRACE(body + " in pieces of " + std::to_string(piece));
      std::size_t events = 0;
      const SseParser parser = parsed_in_pieces(body, piece, events);
      EXPECT_FALSE(parser.foreign());
      EXPECT_TRUE(parser.has_partial_event());
      EXPECT_EQ(events, 0u);
    }
  }
  for (const char* body : {"Unauthorized\n", "x-prox\n", "Dat\r\n", "\xC3\n", "  \n"}) {
    std::size_t events = 0;
    EXPECT_TRUE(parsed_in_pieces(body, 1, events).foreign()) << body;
  }
}

// Blank lines and comments before the first field cost nothing: thousands of keep-alives, or one
// comment longer than the opening bound, before a stream are the stream. Fields the format does not
// know are bounded: past kMaxSseOpeningBytes of them the body is none.
TEST(SseParser, BoundsOnlyTheUnknownFieldsBeforeTheFirstField) {
  std::string keep_alives;
  for (int i = 0; i < 6000; ++i) keep_alives += ": keep-alive\n\n";
  std::string timed;
  while (timed.size() <= kMaxSseOpeningBytes) timed += ": ping - 2026-12-26 02:00:00.000000+00:00\r\n\r\n";
  std::string proxy_fields;
  while (proxy_fields.size() <= kMaxSseOpeningBytes) proxy_fields += "x-pad: " + std::string(1000, 'x') + "\n";
  const std::string few_fields = "x-pad: " + std::string(1000, 'x') + "\n: keep-alive\n\n";
  const std::string big_event = "data: \"" + std::string(kMaxSseOpeningBytes * 2, 'x') + "\"\n\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {keep_alives + "data: {}\n\n", false},
      {timed + "data: {}\n\n", false},
      {": " + std::string(70 << 10, 'x') + "\ndata: {}\n\n", false},
      {std::string(kMaxSseOpeningBytes + 1, '\n') + "data: {}\n\n", false},
      {few_fields + few_fields + keep_alives + "data: {}\n\n", false},
      {":" + std::string(2048, ' ') + "\n" + big_event, false},
      {proxy_fields + "data: {}\n\n", true},
      {"x-pad: " + std::string(kMaxSseOpeningBytes, 'x'), true},
      {keep_alives + "x-pad: " + std::string(kMaxSseOpeningBytes, 'x'), true},
      {std::string(kMaxSseOpeningBytes + 1, ' ') + "{}", true},
  };
  for (const auto& [body, refused] : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(1000), body.size() + 1}) {
      SCOPED_TRACE(body.substr(0, 20) + " in pieces of " + std::to_string(piece));
      std::size_t events = 0;
      const SseParser parser = parsed_in_pieces(body, piece, events);
      EXPECT_EQ(parser.foreign(), refused);
      EXPECT_FALSE(parser.foreign_json());
      EXPECT_EQ(events, refused ? 0u : 1u);
    }
  }
}

// What the parser makes of a body: its events, what it keeps of one that is no stream, whether
// that is JSON, the error of a line over the cap, and whether it ends cut short.
struct Outcome {
  std::vector<SseEvent> events;
  std::optional<std::string> kept;
  bool json = false;
  bool over_cap = false;
  bool cut = false;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const std::vector<std::string_view>& pieces, const SseParserOptions& options) {
  SseParser parser(options);
  Outcome out;
  try {
    for (const std::string_view piece : pieces) {
      parser.append(piece);
      while (auto e = parser.next_view()) out.events.push_back(e->to_event());
    }
  } catch (const RemoteProtocolError&) {
    out.over_cap = true;
    out.events.clear();  // a cut may end a read sooner: only the error counts
    return out;
  }
  if (parser.foreign()) out.kept = std::string(parser.foreign_bytes());
  out.json = parser.foreign_json();
  out.cut = !parser.foreign() && parser.has_partial_event();
  return out;
}

// Bodies at the edges of the rules for the first line (the opening bound, a JSON line that opens
// with spaces, a byte-order mark before a line at the cap, a first line over the cap) have one
// outcome whole, a byte at a time and in two pieces at every cut.
TEST(SseParser, JudgesABodyAloneWholeOrSplitAnywhere) {
  const std::size_t cap = 40;
  const SseParserOptions small_cap{.max_event_bytes = cap};
  struct Case {
    std::string name;
    std::string body;
    SseParserOptions options;
    Outcome expected;
  };
  std::vector<Case> cases;
  // A first field that starts a few bytes before the opening bound, the unknown field before it
  // filling the rest; and a short unknown field there, over the bound or not.
  for (std::size_t before = 0; before <= 8; ++before) {
    const std::string pad = "x-pad: " + std::string(kMaxSseOpeningBytes - before - 8, 'x') + "\n";
    cases.push_back({"a first field " + std::to_string(before) + " bytes before the bound", pad + "data: {}\n\n", {},
                     {.events = {ev("{}")}}});
    const std::string after = "x: 1\ndata: {}\n\n";  // over the bound by its 4 bytes alone
    cases.push_back({"an unknown field " + std::to_string(before) + " bytes before the bound", pad + after, {},
                     before < 4 ? Outcome{.kept = after} : Outcome{.events = {ev("{}")}}});
  }
  const std::string object = "{\"error\": {\"code\": 503}}";
  for (const std::string lead : {" ", "\t", "  \t "}) {
    cases.push_back({"JSON after '" + lead + "'", lead + object, {}, {.kept = lead + object, .json = true}});
    cases.push_back({"prose after '" + lead + "'", lead + "Service Unavailable\n", {},
                     {.kept = lead + "Service Unavailable\n"}});
  }
  const std::string bom = "\xEF\xBB\xBF";
  cases.push_back({"JSON after a mark and spaces", bom + "  " + object, {}, {.kept = "  " + object, .json = true}});
  for (std::size_t over = 0; over <= 4; ++over) {
    const std::string line = "data: " + std::string(cap - 6 - 2 + over, 'x');
    const bool over_cap = line.size() > cap;
    cases.push_back({"a mark, then a line " + std::to_string(line.size()) + " bytes long", bom + line + "\n\n",
                     small_cap, over_cap ? Outcome{.over_cap = true} : Outcome{.events = {ev(line.substr(6))}}});
    cases.push_back({"a mark, then a comment " + std::to_string(line.size()) + " bytes long",
                     bom + ":" + line.substr(1) + "\n\n", small_cap,
                     over_cap ? Outcome{.over_cap = true} : Outcome{}});
  }
  const std::string long_line(cap + 10, 'x');
  cases.push_back({"a page whose first line is over the cap", "<" + long_line + "\n", small_cap,
                   {.kept = "<" + long_line + "\n"}});
  cases.push_back({"JSON whose first line is over the cap", "{\"" + long_line + "\": 1}", small_cap,
                   {.kept = "{\"" + long_line + "\": 1}", .json = true}});
  cases.push_back({"a first data line over the cap", "data: " + long_line + "\n\n", small_cap, {.over_cap = true}});
  cases.push_back({"a first comment over the cap", ": " + long_line + "\n", small_cap, {.over_cap = true}});
  cases.push_back({"an unknown first field over the cap", "x-pad: " + long_line + "\n", small_cap, {.over_cap = true}});
  // Judged on its bytes up to one past the cap: a line that would show only at its end what it is.
  cases.push_back({"a bare word over the cap", "Unauthorized" + long_line + "\n", small_cap, {.over_cap = true}});
  cases.push_back({"a space one past the cap", std::string(cap, 'x') + " y\n", small_cap,
                   {.kept = std::string(cap, 'x') + " y\n"}});
  cases.push_back({"a space two past the cap", std::string(cap + 1, 'x') + " y\n", small_cap, {.over_cap = true}});
  cases.push_back({"a bare word, ended", "Unauthorized\ndata: {}\n\n", {}, {.kept = "Unauthorized\ndata: {}\n\n"}});
  cases.push_back({"a bare word, unended", "Unauthorized", {}, {.cut = true}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view body = c.body;
    EXPECT_EQ(outcome_of({body}, c.options), c.expected);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(outcome_of(bytes, c.options), c.expected) << "a byte at a time";
    // Every cut of a short body; of a long one, every cut near its end, where its rules meet.
    const std::size_t from = body.size() > 256 ? body.size() - 256 : 0;
    for (std::size_t cut = from; cut <= body.size(); ++cut) {
      EXPECT_EQ(outcome_of({body.substr(0, cut), body.substr(cut)}, c.options), c.expected) << "cut at " << cut;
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
  const SseParser appended = parsed_in_pieces(page, 4096, events, options);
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

// One line of a stream, or one event's joined data, over the cap is refused as a protocol error,
// however it arrives: unfinished, whole in one read, or as many short data lines; up to the cap is
// read.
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
      // A body that is no stream has a bound of its own (max_foreign_bytes), not the cap.
      {"page line over the cap", "<" + std::string(40, 'x'), 1000, false},
      {"page line over the cap, byte by byte", "<" + std::string(40, 'x'), 1, false},
      {"later page line over the cap, in pieces", "<html>\n" + std::string(40, 'x') + "\n", 5, false},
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
