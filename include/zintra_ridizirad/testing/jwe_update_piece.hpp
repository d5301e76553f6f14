#pragma once
// Test seam of the JWE encryption (utils/jwe.hpp): the size of the pieces its cipher updates take.
// Tests only.
#include <cstddef>

namespace zintra_ridizirad::utils {

namespace detail {

// OpenSSL's cipher updates count bytes in an int, so payloads and authenticated data
// go through them in pieces of at most 1 GiB; while this lives, pieces are at most `bytes` long
// (at least 1), so that a test covers the piecewise path without gigabytes of data.
class JweUpdatePieceForTests {
 public:
  explicit JweUpdatePieceForTests(std::size_t bytes);
  ~JweUpdatePieceForTests();
  JweUpdatePieceForTests(const JweUpdatePieceForTests&) = delete;
  JweUpdatePieceForTests& operator=(const JweUpdatePieceForTests&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace detail

}  // namespace zintra_ridizirad::utils
