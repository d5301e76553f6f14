// libFuzzer target for the AWS event-stream decoder (build and run with fuzz/run.sh): the same
// messages for any chunking of the input, and no failure but the decoder's typed errors
// (botocore.eventstream.*). The first byte picks the chunk size, the rest is the stream; inputs
// that are valid frames are made by prefixing real frames to the data half the time, so the
// fuzzer gets past the CRCs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/aws/event_stream.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

using namespace zintra_clients::aws;

namespace {

struct Outcome {
  std::vector<EventMessage> messages;
  std::string error;  // the qualified name of the typed error, empty when none
};

Outcome decode(std::string_view data, std::size_t step) {
  Outcome out;
  EventStreamDecoder decoder;
  try {
    for (std::size_t at = 0; at < data.size(); at += step) {
      decoder.feed(data.substr(at, step));
      while (auto m = decoder.next()) out.messages.push_back(std::move(*m));
    }
  } catch (const zintra_core::exceptions::ExternalError& e) {
    if (!e.is_instance("botocore.eventstream.ParserError")) std::abort();
    out.error = e.qualified_name();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  std::string data;
  if (bytes[0] & 0x80) {
    // A valid frame first, with headers and payload taken from the input.
    EventMessage m;
    std::size_t split = bytes[1] % (size - 1);
    m.headers.push_back({":event-type", EventHeaderValue{.type = EventHeaderValue::Type::string,
                                                         .bytes = std::string(reinterpret_cast<const char*>(bytes) + 2,
                                                                              std::min<std::size_t>(split, 200))}});
    m.payload.assign(reinterpret_cast<const char*>(bytes) + 1 + split, size - 1 - split);
    data = encode_event_message(m);
  }
  data.append(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::size_t step = 1 + bytes[0] % 61;
  Outcome whole = decode(data, data.size());
  Outcome cut = decode(data, step);
  if (whole.error != cut.error || whole.messages.size() != cut.messages.size()) std::abort();
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    if (whole.messages[i].payload != cut.messages[i].payload) std::abort();
    if (whole.messages[i].headers != cut.messages[i].headers) std::abort();
  }
  return 0;
}
