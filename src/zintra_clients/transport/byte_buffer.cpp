#include "zintra_clients/transport/byte_buffer.hpp"

#include <new>

#include "zintra_core/utils/huge_pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zintra_clients::transport {

namespace {

constexpr std::size_t kMinCapacity = 256;
constexpr std::size_t kMaxSize = static_cast<std::size_t>(-1) / 2;
#if defined(__linux__) && defined(MREMAP_MAYMOVE)
// From this size on a buffer is a mapping of its own, in whole huge pages: glibc maps a block
// this large on its own in any case (its mapping threshold rises no higher), while a smaller one
// freed stays in its heap for the next stream.
constexpr std::size_t kMapMin = std::size_t(32) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
#endif

}  // namespace

void ByteBuffer::grow(std::size_t n) {
  if (n > kMaxSize - size_) throw std::bad_alloc();
  std::size_t capacity = capacity_ < kMaxSize / 2 ? capacity_ * 2 : kMaxSize;
  if (capacity < size_ + n) capacity = size_ + n;
  if (capacity < kMinCapacity) capacity = kMinCapacity;
#if defined(__linux__) && defined(MREMAP_MAYMOVE)
  if (capacity >= kMapMin) {
    if (capacity <= kMaxSize - kHugePage) capacity = (capacity + kHugePage - 1) & ~(kHugePage - 1);
    void* block = nullptr;
    if (mapped_) {
      // The pages move to the larger mapping as they are: nothing is copied.
      block = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
      if (block == MAP_FAILED) throw std::bad_alloc();
    } else {
      block = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      // Faulted in as huge pages where the kernel allows (the bytes kept are copied into them). The
      // whole mapping is advised: advice on a part of it would split it in two, and mremap moves
      // only a mapping left whole.
#if defined(MADV_HUGEPAGE)
      ::madvise(block, capacity, MADV_HUGEPAGE);
#endif
      if (size_ > 0) std::memcpy(block, data_, size_);
      std::free(data_);
    }
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
    mapped_ = true;
    return;
  }
#endif
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  // The room not yet written is faulted in as huge pages where the kernel allows.
  zintra_core::utils::advise_huge_pages(data_ + size_, capacity_ - size_);
}

void ByteBuffer::release() noexcept {
#if defined(__linux__) && defined(MREMAP_MAYMOVE)
  if (mapped_) {
    ::munmap(data_, capacity_);
    data_ = nullptr;
    mapped_ = false;
    return;
  }
#endif
  std::free(data_);
  data_ = nullptr;
}

}  // namespace zintra_clients::transport
