// The one bounded reader over bytes from disk: every load is tested against
// the bytes actually held, in a form that cannot wrap, before it is made.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace refsdig {

// On-disk values are little-endian; a load is a plain copy on such hosts.
static_assert(std::endian::native == std::endian::little,
              "refsdig decodes on little-endian hosts only");

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(data ? size : 0) {}
  template <std::size_t N>
  constexpr ByteView(const std::array<std::uint8_t, N>& bytes)  // NOLINT: views convert freely
      : data_(bytes.data()), size_(N) {}
  constexpr ByteView(std::span<const std::uint8_t> bytes)  // NOLINT
      : data_(bytes.data()), size_(bytes.size()) {}

  [[nodiscard]] constexpr const std::uint8_t* data() const { return data_; }
  [[nodiscard]] constexpr std::size_t size() const { return size_; }
  [[nodiscard]] constexpr bool empty() const { return size_ == 0; }

  // True when `length` bytes from `offset` lie inside the view.
  [[nodiscard]] constexpr bool Holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  template <class T>
  [[nodiscard]] std::optional<T> Read(std::uint64_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!Holds(offset, sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, data_ + offset, sizeof value);
    return value;
  }

  // The bytes [offset, offset + length), or none when they are not all here.
  [[nodiscard]] std::optional<ByteView> Sub(std::uint64_t offset, std::uint64_t length) const {
    if (!Holds(offset, length)) return std::nullopt;
    return ByteView(data_ + offset, static_cast<std::size_t>(length));
  }

  // Everything from `offset` on (empty when offset is at or past the end).
  [[nodiscard]] ByteView From(std::uint64_t offset) const {
    if (offset >= size_) return ByteView();
    return ByteView(data_ + offset, size_ - static_cast<std::size_t>(offset));
  }

  // Copies exactly out.size() bytes from `offset`; false (and nothing
  // copied) when they are not all here.
  bool CopyTo(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (!Holds(offset, out.size())) return false;
    if (!out.empty()) std::memcpy(out.data(), data_ + offset, out.size());
    return true;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A field of a structure's fixed-size copy; the bound is checked when the
// parser is compiled.
template <class T, std::size_t Offset, std::size_t N>
[[nodiscard]] T FieldAt(const std::array<std::uint8_t, N>& bytes) {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(Offset <= N && sizeof(T) <= N - Offset, "field lies outside the structure");
  T value;
  std::memcpy(&value, bytes.data() + Offset, sizeof value);
  return value;
}

}  // namespace refsdig
