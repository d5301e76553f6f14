// libFuzzer target for the SSE parser, the URL splitter and the JSON entry (build and run with
// fuzz/run.sh).
//
// The SSE part checks that a body gives the same events, or is found to be no stream alike,
// however it is cut into chunks, and whether it is fed or appended and read as views; the URL part
// checks that the splitter never fails other than with ValueError and that urlunsplit of its parts
// splits back to the same parts; the JSON part checks that outside text either parses within the
// nesting bound, and then survives every writer, or fails with ValueError or RecursionError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/pyfmt.hpp"

using namespace zintra_clients::transport;

namespace {

// What the parser makes of a body: its events, what it keeps of a body that is no event stream
// (and whether that is JSON), and the error of a line over the cap.
struct Parsed {
  std::vector<SseEvent> events;
  std::optional<std::string> foreign;
  bool json = false;
  bool over_cap = false;
  bool operator==(const Parsed&) const = default;
};

// The body fed in pieces of `cut` bytes (0: whole), or appended and read as views, the pieces
// alternately copied and taken over. A short line cap, so that lines reach it.
Parsed parse(std::string_view data, std::size_t cut, bool sentinel, bool views) {
  SseParserOptions options{.max_event_bytes = 512, .max_foreign_bytes = 256};
  if (sentinel) options.done_sentinel = "[DONE]";
  SseParser parser(options);
  Parsed out;
  const std::size_t step = cut == 0 ? data.size() + 1 : cut;
  bool owned = false;
  try {
    for (std::size_t i = 0; i < data.size(); i += step) {
      if (!views) {
        parser.feed(data.substr(i, step));
        while (auto e = parser.next()) out.events.push_back(*e);
        continue;
      }
      if (owned)
        parser.append(std::string(data.substr(i, step)));
      else
        parser.append(data.substr(i, step));
      owned = !owned;
      while (auto e = parser.next_view()) out.events.push_back(e->to_event());
    }
  } catch (const RemoteProtocolError&) {
    out.over_cap = true;
  }
  if (parser.foreign()) out.foreign = std::string(parser.foreign_bytes());
  out.json = parser.foreign_json();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::size_t cut = bytes[0] % 17;
  const bool sentinel = bytes[0] & 0x80;
  // However the body is cut, and whichever way it is read, the same outcome: the same events, or
  // the same bytes kept of a body that is none (which hands out no event), or the same error; the
  // events before an error may differ, since a cut ends a read sooner.
  const Parsed whole = parse(data, 0, sentinel, false);
  for (const bool views : {false, true}) {
    Parsed split = parse(data, cut, sentinel, views);
    if (whole.over_cap && split.over_cap) continue;
    if (split != whole) std::abort();
  }
  if (whole.foreign && !whole.events.empty()) std::abort();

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
