#pragma once
// Test seam for realtime sessions whose websocket endpoint is fixed (xAI's voice endpoint): while
// an instance lives (process-wide, any thread), a URL that begins with `prefix` is handed out with
// that beginning replaced by `replacement` and the rest kept (the query, for one), so tests reach
// the loopback fake. The newest matching instance wins. Nothing else reads it. Tests only.
#include <cstdint>
#include <string>

namespace zintra_ridizirad::utils {

class RealtimeEndpointOverrideForTests {
 public:
  RealtimeEndpointOverrideForTests(std::string prefix, std::string replacement);
  ~RealtimeEndpointOverrideForTests();
  RealtimeEndpointOverrideForTests(const RealtimeEndpointOverrideForTests&) = delete;
  RealtimeEndpointOverrideForTests& operator=(const RealtimeEndpointOverrideForTests&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace zintra_ridizirad::utils
