#pragma once
// A growable byte buffer kept with malloc and realloc, for the bytes of a stream waiting to be
// parsed (the SSE parser's buffer, where one event may hold many megabytes).
//
// A std::string grows by allocating twice its size, copying and freeing: a line of 64 MiB that
// arrives in 16 KiB reads passes through buffers of 64 and 128 MiB, each copied into and each
// faulted in page by page, since glibc maps a block that large on its own and unmaps it when
// freed. realloc grows such a block by remapping it: no copy, and pages already written stay.
// Smaller blocks grow in place where the heap allows. A large buffer's room is advised huge pages.
//
//   ByteBuffer buffer;
//   buffer.append(piece);
//   std::string_view unread = buffer.view().substr(pos);
//   buffer.erase_front(pos);  // the bytes read so far go; the rest moves to the front
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "zintra_core/utils/huge_pages.hpp"

namespace zintra_clients::transport {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }

  void append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) grow(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  // `n` bytes of `bytes` from `pos` (as std::string::append(str, pos, n)).
  void append(std::string_view bytes, std::size_t pos, std::size_t n) { append(bytes.substr(pos, n)); }
  ByteBuffer& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }

  // Drops the first `n` bytes (all when n >= size); the rest moves to the front.
  void erase_front(std::size_t n) noexcept {
    const std::size_t left = n < size_ ? size_ - n : 0;
    if (left > 0) std::memmove(data_, data_ + (size_ - left), left);
    size_ = left;
  }
  // Empties the buffer; its memory stays for the next bytes.
  void clear() noexcept { size_ = 0; }

 private:
  // Room for `n` more bytes: at least double the capacity, so appending stays linear.
  void grow(std::size_t n) {
    if (n > kMaxSize - size_) throw std::bad_alloc();
    std::size_t capacity = capacity_ < kMaxSize / 2 ? capacity_ * 2 : kMaxSize;
    if (capacity < size_ + n) capacity = size_ + n;
    if (capacity < kMinCapacity) capacity = kMinCapacity;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    // The room not yet written is faulted in as huge pages where the kernel allows.
    zintra_core::utils::advise_huge_pages(data_ + size_, capacity_ - size_);
  }

  static constexpr std::size_t kMinCapacity = 256;
  static constexpr std::size_t kMaxSize = static_cast<std::size_t>(-1) / 2;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zintra_clients::transport
