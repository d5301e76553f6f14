/*
 * Asks Linux to back a large buffer with huge pages; elsewhere it does nothing.
 */
#include "zintra_core/utils/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zintra_core::utils {

void advise_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kHugePageAdviceMin) return;
  constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down to 2 MiB, so memory outside the buffer is not touched: 3
  // to 11 MiB gives 4 to 10.
  const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (at + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace zintra_core::utils
