#pragma once
// Test seam of the URL and address guards (zintra_core/utils/validation.hpp and the transport's
// connect-time check): fake servers listen on 127.0.0.1, which the guards refuse otherwise.
// Tests only; a program never needs it.

namespace zintra_core::utils {

// While an instance lives (process-wide, any thread), loopback hosts (127.0.0.0/8, ::1,
// "localhost") pass is_valid_url and the connect-time guards, so tests can use fake servers on
// 127.0.0.1. Other private ranges stay refused.
class AllowLoopbackForTests {
 public:
  AllowLoopbackForTests();
  ~AllowLoopbackForTests();
  AllowLoopbackForTests(const AllowLoopbackForTests&) = delete;
  AllowLoopbackForTests& operator=(const AllowLoopbackForTests&) = delete;
};

// Whether an AllowLoopbackForTests is alive (what the guards consult).
bool loopback_allowed_for_tests();

}  // namespace zintra_core::utils
