// libFuzzer target for the SSE parser and the URL splitter (build and run with fuzz/run.sh).
//
// The SSE part checks that a stream gives the same events however it is cut into chunks; the URL
// part checks that the splitter never fails other than with ValueError and that urlunsplit of
// its parts splits back to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "zintra_clients/transport/sse.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

using namespace zintra_clients::transport;

namespace {

std::vector<SseEvent> parse(std::string_view data, std::size_t cut, bool sentinel) {
  SseParserOptions options;
  if (sentinel) options.done_sentinel = "[DONE]";
  SseParser parser(options);
  std::vector<SseEvent> out;
  std::size_t step = cut == 0 ? data.size() + 1 : cut;
  for (std::size_t i = 0; i < data.size(); i += step) {
    parser.feed(data.substr(i, step));
    while (auto e = parser.next()) out.push_back(*e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::size_t cut = bytes[0] % 17;
  const bool sentinel = bytes[0] & 0x80;
  if (parse(data, 0, sentinel) != parse(data, cut, sentinel)) std::abort();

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
  return 0;
}
