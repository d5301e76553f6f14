#include "zintra_core/utils/uuid.hpp"

#include <stdlib.h>

namespace zintra_core::utils {

std::string uuid4() {
  unsigned char b[16];
  // glibc's arc4random_buf: seeded from the kernel, per-thread state, never fails.
  arc4random_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = hex[b[i] >> 4];
    out[at++] = hex[b[i] & 15];
  }
  return out;
}

}  // namespace zintra_core::utils
