// Little-endian loads from bytes read off a disk, bounds-checked.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace refsdig::host {

static_assert(std::endian::native == std::endian::little,
              "loads copy little-endian bytes as they are");

template <class T>
requires std::is_trivially_copyable_v<T>
[[nodiscard]] std::optional<T> LoadLE(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Comparing the offset first keeps the subtraction from wrapping. Eight bytes at offset 5 of 12
  // are refused, as 7 remain.
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return std::nullopt;
  T value;
  // Copying avoids a misaligned read, since the offset may be any byte position.
  std::memcpy(&value, bytes.subspan(offset, sizeof(T)).data(), sizeof(T));
  return value;
}

}  // namespace refsdig::host
