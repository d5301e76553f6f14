#pragma once
// Private to the text units: what the processor the program runs on can do, asked once, for the
// loops that have a wider form than the build's baseline (x86-64: SSE2) allows.

namespace zintra_core::text::detail {

#if defined(__x86_64__)
inline bool has_avx2() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace zintra_core::text::detail
