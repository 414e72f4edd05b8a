/*
 * Routes the plain, array and nothrow forms of new through one function over malloc, and the
 * matching deletes to free. AllocationLimit switches on a countdown that this function consults
 * before it allocates. The countdown is global, so only one limit may live at a time: a second
 * would overwrite the first one's count, and the end of either lifts the limit.
 */
#include "tests/registry/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_limited{false};
std::atomic<std::size_t> g_left{0};
std::atomic<bool> g_refused{false};

void* Allocate(std::size_t size) {
  if (g_limited.load()) {
    if (g_left.load() == 0) {
      g_refused.store(true);
      throw std::bad_alloc();
    }
    g_left.fetch_sub(1);
  }
  // malloc(0) may return null, which would look like exhausted memory, so one byte is asked for
  // instead.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* AllocateOrNull(std::size_t size) noexcept {
  // The exception must not leave a noexcept function, or the program would terminate.
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace refsdig::test {

AllocationLimit::AllocationLimit(std::size_t successes) {
  g_refused.store(false);
  g_left.store(successes);
  // Switched on last, so that no allocation is measured against an old count. With 2 successes the
  // third allocation throws.
  g_limited.store(true);
}

AllocationLimit::~AllocationLimit() { g_limited.store(false); }

bool AllocationLimit::Refused() const { return g_refused.load(); }

}  // namespace refsdig::test
