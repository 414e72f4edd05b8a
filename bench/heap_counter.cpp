/*
 * The forms of operator new and delete replaced here end in Allocate or Free, which move two
 * atomic counters, the bytes in use and their peak. Both count a block by malloc_usable_size, so
 * freeing takes off exactly what allocating added.
 */
#include "bench/heap_counter.h"

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>

namespace refsdig::bench {
namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

void* Allocate(std::size_t size) {
  // A request for 0 bytes must still yield a distinct pointer.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  const std::size_t now = inUse.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a higher
  // peak.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void Free(void* p) {
  if (!p) return;
  // The size must be read before the block is freed.
  inUse.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

std::size_t HeapInUse() { return inUse.load(); }
std::size_t HeapPeak() { return peak.load(); }
void ResetHeapPeak() { peak.store(inUse.load()); }

}  // namespace refsdig::bench

void* operator new(std::size_t size) {
  if (void* p = refsdig::bench::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return refsdig::bench::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return refsdig::bench::Allocate(size);
}
void operator delete(void* p) noexcept { refsdig::bench::Free(p); }
void operator delete[](void* p) noexcept { refsdig::bench::Free(p); }
void operator delete(void* p, std::size_t) noexcept { refsdig::bench::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { refsdig::bench::Free(p); }
