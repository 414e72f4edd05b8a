// The string and the list the interface hands between host and library.
//
// They are the host's: the library fills a string the host frees and grows
// a list the host later grows or frees itself, so both sides must agree on
// the layout and on the heap. On Linux and with Microsoft's compiler they
// are the compiler's own std::string and std::vector. mingw-w64's g++ on
// Windows lays its standard containers out differently from the
// release-built, dynamic-runtime hosts the DLL serves, so there they are
// the classes below, in that layout, on that runtime's heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(_WIN32) && !defined(_MSC_VER)
#define REFSDIG_HOST_CONTAINERS_BY_HAND 1
#else
#define REFSDIG_HOST_CONTAINERS_BY_HAND 0
#endif

#if !REFSDIG_HOST_CONTAINERS_BY_HAND

#include <string>
#include <vector>

namespace refsdig {

using HostString = std::string;
template <class T>
using HostVector = std::vector<T>;

inline std::string_view ViewOf(const HostString& text) { return text; }

// Replaces `out`; false, and `out` unchanged, when memory runs out.
inline bool AssignTo(HostString& out, std::string_view text) noexcept {
  try {
    out.assign(text);
    return true;
  } catch (...) {
    return false;
  }
}

// A copy of `text`; empty when memory runs out.
inline HostString MakeHostString(std::string_view text) noexcept {
  HostString made;
  AssignTo(made, text);
  return made;
}

}  // namespace refsdig

#else

#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace refsdig {

// The C runtime of the hosts (ucrtbase.dll): its malloc and free. Both
// null when it could not be found, and then nothing can be allocated.
struct HostHeapFunctions {
  void* (*allocate)(std::size_t bytes) = nullptr;
  void (*release)(void* block) = nullptr;
};

// Defined by the library for its own code (platform/host_heap_win32.cpp);
// a g++-built host links that file too, or defines the function itself.
const HostHeapFunctions& HostHeap() noexcept;

namespace host_heap {

// Blocks this large are over-allocated and aligned, with the runtime's
// own pointer stored just before the one handed out; whoever frees a block
// tells the two kinds apart by the block's size alone.
constexpr std::size_t kBigBlockBytes = 4096;
constexpr std::size_t kBigBlockAlignment = 32;
constexpr std::size_t kBigBlockExtra = sizeof(void*) + kBigBlockAlignment - 1;  // 39

// None when the runtime is missing or out of memory.
inline void* Allocate(std::size_t bytes) noexcept {
  const HostHeapFunctions& heap = HostHeap();
  if (!heap.allocate || !heap.release || bytes == 0) return nullptr;
  if (bytes < kBigBlockBytes) return heap.allocate(bytes);
  if (bytes > std::numeric_limits<std::size_t>::max() - kBigBlockExtra) return nullptr;
  void* raw = heap.allocate(bytes + kBigBlockExtra);
  if (!raw) return nullptr;
  const std::uintptr_t user = (reinterpret_cast<std::uintptr_t>(raw) + kBigBlockExtra) &
                              ~std::uintptr_t{kBigBlockAlignment - 1};
  std::memcpy(reinterpret_cast<void*>(user - sizeof raw), &raw, sizeof raw);
  return reinterpret_cast<void*>(user);
}

// `bytes` is the size the block was allocated with.
inline void Free(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes >= kBigBlockBytes) {
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<char*>(block) - sizeof raw, sizeof raw);
    block = raw;
  }
  HostHeap().release(block);
}

// The runtime's growth rule: half as much again, or what is asked for when
// that is more.
constexpr std::size_t Grow(std::size_t capacity, std::size_t needed, std::size_t most) {
  if (capacity > most - capacity / 2) return most;
  const std::size_t grown = capacity + capacity / 2;
  return grown < needed ? needed : grown;
}

}  // namespace host_heap

// 32 bytes: an inline buffer of 16 bytes or the pointer to a heap buffer of
// Capacity + 1 bytes, then Size and Capacity (which does not count the
// NUL). The buffer is inline while Capacity is below 16.
class HostString {
 public:
  static constexpr std::size_t kInlineCapacity = 15;

  HostString() noexcept { buffer_.inline_[0] = '\0'; }
  HostString(const HostString&) = delete;
  HostString& operator=(const HostString&) = delete;
  HostString(HostString&& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof *this);
    other.Forget();
  }
  HostString& operator=(HostString&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof *this);
      other.Forget();
    }
    return *this;
  }
  ~HostString() { Release(); }

  // Replaces the text; false, and the string unchanged, when memory for it
  // cannot be had.
  [[nodiscard]] bool Assign(std::string_view text) noexcept {
    if (text.size() > capacity_) {
      const std::size_t most = std::numeric_limits<std::size_t>::max() / 2 - 1;
      if (text.size() > most) return false;
      // The runtime rounds a request up to a multiple of 16, less one.
      const std::size_t capacity = host_heap::Grow(capacity_, text.size() | kInlineCapacity, most);
      auto* heap = static_cast<char*>(host_heap::Allocate(capacity + 1));
      if (!heap) return false;
      // Copied before the old buffer goes: `text` may lie in it.
      std::memcpy(heap, text.data(), text.size());
      heap[text.size()] = '\0';
      Release();
      buffer_.heap_ = heap;
      capacity_ = capacity;
      size_ = text.size();
      return true;
    }
    char* at = Data();
    if (!text.empty()) std::memmove(at, text.data(), text.size());
    at[text.size()] = '\0';
    size_ = text.size();
    return true;
  }

  [[nodiscard]] const char* c_str() const noexcept { return Data(); }
  [[nodiscard]] const char* data() const noexcept { return Data(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] bool IsInline() const noexcept { return capacity_ <= kInlineCapacity; }

 private:
  char* Data() noexcept { return IsInline() ? buffer_.inline_ : buffer_.heap_; }
  const char* Data() const noexcept { return IsInline() ? buffer_.inline_ : buffer_.heap_; }
  void Release() noexcept {
    if (!IsInline()) host_heap::Free(buffer_.heap_, capacity_ + 1);
    Forget();
  }
  void Forget() noexcept {
    buffer_.inline_[0] = '\0';
    size_ = 0;
    capacity_ = kInlineCapacity;
  }

  union Buffer {
    char inline_[kInlineCapacity + 1];
    char* heap_;
  } buffer_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInlineCapacity;
};
static_assert(sizeof(HostString) == 32);

inline std::string_view ViewOf(const HostString& text) { return {text.data(), text.size()}; }

inline bool AssignTo(HostString& out, std::string_view text) noexcept { return out.Assign(text); }

// Makes a copy of `text` in the uninitialised storage at `result`, empty
// when memory runs out, and returns `result`.
inline HostString* MakeHostString(HostString* result, std::string_view text) noexcept {
  HostString* made = new (result) HostString();
  (void)made->Assign(text);
  return made;
}

// 24 bytes: the first element, one past the last, the end of the storage.
// Only for elements that are copied as bytes (the interface passes
// pointers). The elements are not destroyed with the list; it frees only
// its storage.
template <class T>
class HostVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  HostVector() = default;
  HostVector(const HostVector&) = delete;
  HostVector& operator=(const HostVector&) = delete;
  HostVector(HostVector&& other) noexcept
      : first_(std::exchange(other.first_, nullptr)),
        last_(std::exchange(other.last_, nullptr)),
        end_(std::exchange(other.end_, nullptr)) {}
  ~HostVector() { host_heap::Free(first_, capacity() * sizeof(T)); }

  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  [[nodiscard]] std::size_t size() const noexcept {
    return static_cast<std::size_t>(last_ - first_);
  }
  [[nodiscard]] std::size_t capacity() const noexcept {
    return static_cast<std::size_t>(end_ - first_);
  }
  [[nodiscard]] bool empty() const noexcept { return first_ == last_; }
  T* begin() noexcept { return first_; }
  T* end() noexcept { return last_; }
  const T* begin() const noexcept { return first_; }
  const T* end() const noexcept { return last_; }
  T* data() noexcept { return first_; }
  T& operator[](std::size_t i) noexcept { return first_[i]; }
  const T& operator[](std::size_t i) const noexcept { return first_[i]; }
  T& back() noexcept { return last_[-1]; }

  // As std::vector does: std::bad_alloc when the storage cannot grow, and
  // then the list keeps what it had.
  void reserve(std::size_t wanted) {
    if (wanted <= capacity()) return;
    if (wanted > kMostElements) throw std::bad_alloc();
    Reallocate(wanted);
  }
  void push_back(const T& value) {
    if (last_ == end_) {
      if (size() == kMostElements) throw std::bad_alloc();
      const T copy = value;  // `value` may live in the storage that moves
      Reallocate(host_heap::Grow(capacity(), size() + 1, kMostElements));
      *last_++ = copy;
      return;
    }
    *last_++ = value;
  }
  void clear() noexcept { last_ = first_; }

 private:
  static constexpr std::size_t kMostElements =
      std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T);

  void Reallocate(std::size_t capacity) {
    T* storage = static_cast<T*>(host_heap::Allocate(capacity * sizeof(T)));
    if (!storage) throw std::bad_alloc();
    const std::size_t count = size();
    if (count != 0) std::memcpy(static_cast<void*>(storage), first_, count * sizeof(T));
    host_heap::Free(first_, this->capacity() * sizeof(T));
    first_ = storage;
    last_ = storage + count;
    end_ = storage + capacity;
  }

  T* first_ = nullptr;
  T* last_ = nullptr;
  T* end_ = nullptr;
};
static_assert(sizeof(HostVector<void*>) == 24);

}  // namespace refsdig

#endif
