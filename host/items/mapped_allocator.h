// An allocator whose every allocation is a mapping of its own, given back
// to the system whole when it is freed. The C library maps large blocks
// like this only until a larger mapped block of the process is freed: then
// it raises its threshold, and blocks of the size below come from the heap,
// whose freed middle stays resident. The blocks of a list of items, freed as
// a tree drops the tail of its list, would then not be given back.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>

namespace refsdig::host {

template <typename T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
      throw std::bad_array_new_length();
    void* mapped = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(mapped);
  }
  void deallocate(T* block, std::size_t count) noexcept { ::munmap(block, count * sizeof(T)); }

  template <typename U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace refsdig::host
