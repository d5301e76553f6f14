#pragma once
// Large buffers that are about to be filled (a text of many megabytes decoded from a reply, the
// unread bytes of a stream): a block that large is a mapping of its own under glibc, fresh on
// every allocation, and filling it faults it in page by page. Asking the kernel for huge pages
// for it first makes that one fault per 2 MiB instead of one per 4 KiB. A hint only: where the
// kernel gives no huge pages (or this is not Linux) nothing changes.
//
//   out.reserve(out.size() + n);
//   zintra_core::utils::advise_huge_pages(out.data() + out.size(), n);
#include <cstddef>
#include <string>

namespace zintra_core::utils {

// Below this, a buffer is left as it is.
inline constexpr std::size_t kHugePageAdviceMin = std::size_t(4) << 20;

// Advises huge pages for the whole 2 MiB pages within [data, data + size) when size is at least
// kHugePageAdviceMin.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// Room for `n` more bytes at the end of `out`, with huge pages advised for them when n is large.
inline void reserve_for_append(std::string& out, std::size_t n) {
  if (n < kHugePageAdviceMin) return;
  out.reserve(out.size() + n);
  advise_huge_pages(out.data() + out.size(), n);
}

}  // namespace zintra_core::utils
