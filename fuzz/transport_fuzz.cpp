// libFuzzer target for the SSE parser, the URL splitter and the JSON entry (build and run with
// fuzz/run.sh).
//
// The SSE part checks that a stream gives the same events however it is cut into chunks, and
// whether it is fed or appended and read as views; the URL part checks that the splitter never
// fails other than with ValueError and that urlunsplit of its parts splits back to the same parts;
// the JSON part checks that outside text either parses within the nesting bound, and then
// survives every writer, or fails with ValueError or RecursionError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/transport/sse.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/pyfmt.hpp"

using namespace zintra_clients::transport;

namespace {

// The events of a stream fed in pieces of `cut` bytes (0: whole), and into `lines` what the parser
// keeps of a body that is no event stream (nullopt for a stream).
std::vector<SseEvent> parse(std::string_view data, std::size_t cut, bool sentinel, std::optional<std::string>& lines) {
  SseParserOptions options;
  if (sentinel) options.done_sentinel = "[DONE]";
  SseParser parser(options);
  std::vector<SseEvent> out;
  std::size_t step = cut == 0 ? data.size() + 1 : cut;
  for (std::size_t i = 0; i < data.size(); i += step) {
    parser.feed(data.substr(i, step));
    while (auto e = parser.next()) out.push_back(*e);
  }
  parser.end_of_body();
  parser.feed("");
  while (auto e = parser.next()) out.push_back(*e);
  if (parser.foreign()) lines = std::string(parser.foreign_bytes());
  return out;
}

// The same stream through append + next_view, the pieces alternately copied and taken over.
std::vector<SseEvent> parse_views(std::string_view data, std::size_t cut, bool sentinel,
                                  std::optional<std::string>& lines) {
  SseParserOptions options;
  if (sentinel) options.done_sentinel = "[DONE]";
  SseParser parser(options);
  std::vector<SseEvent> out;
  std::size_t step = cut == 0 ? data.size() + 1 : cut;
  bool owned = false;
  for (std::size_t i = 0; i < data.size(); i += step) {
    if (owned)
      parser.append(std::string(data.substr(i, step)));
    else
      parser.append(data.substr(i, step));
    owned = !owned;
    while (auto e = parser.next_view()) out.push_back(e->to_event());
  }
  parser.end_of_body();
  while (auto e = parser.next_view()) out.push_back(e->to_event());
  if (parser.foreign()) lines = std::string(parser.foreign_bytes());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::size_t cut = bytes[0] % 17;
  const bool sentinel = bytes[0] & 0x80;
  // However the stream is cut, the same events, and the same bytes kept of a body that is none
  // (which hands out no event).
  std::optional<std::string> whole_lines, cut_lines, view_lines;
  const std::vector<SseEvent> whole = parse(data, 0, sentinel, whole_lines);
  if (whole != parse(data, cut, sentinel, cut_lines) || whole != parse_views(data, cut, sentinel, view_lines)) std::abort();
  if (whole_lines != cut_lines || whole_lines != view_lines) std::abort();
  if (whole_lines && !whole.empty()) std::abort();

  try {
    SplitResult s = urlsplit(data);
    (void)s.hostname();
    (void)s.username();
    (void)s.password();
    try {
      (void)s.port();
    } catch (const zintra_core::ValueError&) {
    }
    std::string again = s.geturl();
    SplitResult t = urlsplit(again);
    if (t.scheme != s.scheme || t.netloc != s.netloc || t.query != s.query || t.fragment != s.fragment) std::abort();
    (void)urlparse(data);
    (void)redact_url(data);
  } catch (const zintra_core::ValueError&) {
  }
  (void)unquote(data);
  (void)quote(data);

  try {
    zintra_core::Json value = zintra_core::parse_json(data);
    if (zintra_core::json_depth(value) > zintra_core::MAX_JSON_DEPTH) std::abort();
    zintra_core::Json copy = value;
    (void)copy.dump();
    (void)zintra_core::pyfmt::repr(copy);
    (void)zintra_core::pyfmt::json_dumps(copy, {.indent = 1});
  } catch (const zintra_core::ValueError&) {
  } catch (const zintra_core::RecursionError&) {
  }
  return 0;
}
