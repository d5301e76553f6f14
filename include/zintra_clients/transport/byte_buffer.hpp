#pragma once
// A growable byte buffer for the bytes of a stream waiting to be parsed (the SSE parser's buffer,
// where one event may hold many megabytes).
//
// A std::string grows by allocating twice its size, copying and freeing: a line of 64 MiB that
// arrives in 16 KiB reads passes through buffers of 64 and 128 MiB, each copied into and each
// faulted in page by page. realloc does no better below glibc's mapping threshold (which rises to
// 32 MiB once a block that large has been freed): a block on the heap that cannot grow in place is
// copied. So a buffer of a megabyte or more is a mapping of its own, grown with mremap: the pages
// are moved, never copied, and pages already written stay; its room is advised huge pages (one
// fault per 2 MiB instead of one per 4 KiB). A smaller buffer is kept with malloc and realloc.
//
//   ByteBuffer buffer;
//   buffer.append(piece);
//   std::string_view unread = buffer.view().substr(pos);
//   buffer.erase_front(pos);  // the bytes read so far go; the rest moves to the front
//
// A reader that fills the buffer itself (a socket's bytes received straight into it) asks for
// room and then says how much it wrote:
//
//   char* room = buffer.room(16384);  // at least 16384 bytes, buffer.spare() of them in all
//   buffer.commit(n);                 // n <= spare(): the first n bytes of the room are data
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace zintra_clients::transport {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, false)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  ~ByteBuffer() { release(); }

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

  // Room for at least `n` more bytes at the end (grown as `append` grows); writable up to
  // `spare()` bytes. Pointers into the buffer are invalid after a call that grew it.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  std::size_t spare() const noexcept { return capacity_ - size_; }
  // The first `n` bytes of the room (n <= spare()) were written: they become data.
  void commit(std::size_t n) noexcept { size_ += n; }

  // Drops the first `n` bytes (all when n >= size); the rest moves to the front.
  void erase_front(std::size_t n) noexcept {
    const std::size_t left = n < size_ ? size_ - n : 0;
    if (left > 0) std::memmove(data_, data_ + (size_ - left), left);
    size_ = left;
  }
  // Drops every byte after the first `n` (none when n >= size).
  void truncate(std::size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  // Empties the buffer; its memory stays for the next bytes.
  void clear() noexcept { size_ = 0; }

 private:
  // Room for `n` more bytes: at least double the capacity, so appending stays linear.
  void grow(std::size_t n);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // a mapping of its own (else a malloc block)
};

}  // namespace zintra_clients::transport
