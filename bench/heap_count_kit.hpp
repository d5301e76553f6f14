#pragma once
// Heap accounting for the benchmarks that report memory: the bytes live through the global
// allocation functions (malloc_usable_size of each block, every thread) and their peak since the
// last reset_peak().
//
//   const auto before = bench_heap::reset_peak();
//   ... the measured call ...
//   const auto added = bench_heap::peak.load() - before;
//
// The allocation functions are replaced here: include this header in exactly one translation unit
// of a benchmark executable (each benchmark is one). A benchmark whose timed calls should not pay
// for the counting turns `counting` off and on around what it measures (blocks freed while it is
// on but taken while it was off then count below zero: measure from a reset).
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench_heap {

inline std::atomic<bool> counting{true};
inline std::atomic<long long> live{0};
inline std::atomic<long long> peak{0};

// The bytes live now; the peak from here on starts at them.
inline long long reset_peak() {
  const long long now = live.load(std::memory_order_relaxed);
  peak.store(now, std::memory_order_relaxed);
  return now;
}

inline void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const auto usable = static_cast<long long>(malloc_usable_size(p));
    const long long now = live.fetch_add(usable, std::memory_order_relaxed) + usable;
    long long seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

inline void release(void* p) noexcept {
  if (!p) return;
  if (counting.load(std::memory_order_relaxed))
    live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace bench_heap

void* operator new(std::size_t size) { return bench_heap::allocate(size); }
void* operator new[](std::size_t size) { return bench_heap::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench_heap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench_heap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { bench_heap::release(p); }
void operator delete[](void* p) noexcept { bench_heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { bench_heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { bench_heap::release(p); }
