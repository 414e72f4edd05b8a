// The bytes of the names the registries keep, packed into large chunks:
// a million names cost a few hundred allocations instead of one each, and
// none of them is ever given back before the whole arena is cleared. Each
// name is kept behind its length, so that a holder needs one pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace refsdig {

class NameArena {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  // A name this long or longer gets an allocation of its own, so that no
  // chunk is left with more than this much unused at its end.
  static constexpr std::size_t kOwnAllocationBytes = kChunkBytes / 16;

  // A copy of `name` that stays where it is until Clear, never none (an
  // empty name too). Throws std::bad_alloc as the containers do, and for a
  // name whose length does not fit 32 bits; nothing is kept then.
  const char* Keep(std::string_view name);
  // The name `kept` (from Keep) holds.
  [[nodiscard]] static std::string_view View(const char* kept) noexcept;

  // Gives every byte back; every name Keep returned dangles.
  void Clear() noexcept;

 private:
  using Length = std::uint32_t;
  // `bytes` bytes that stay until Clear.
  char* Place(std::size_t bytes);

  std::vector<std::unique_ptr<char[]>> pieces_;
  char* free_ = nullptr;  // inside the newest chunk
  std::size_t left_ = 0;  // bytes at free_
};

}  // namespace refsdig
