// An image held in memory, with a read error on demand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/image/image_source.h"

namespace refsdig::host::test {

class MemoryImage final : public ImageSource {
 public:
  explicit MemoryImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (failFrom_ && offset + out.size() > *failFrom_) return std::nullopt;
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  [[nodiscard]] std::uint64_t Size() const override { return bytes_.size(); }
  [[nodiscard]] std::string Kind() const override { return "memory"; }

  // Reads reaching past `offset` fail.
  void FailFrom(std::uint64_t offset) { failFrom_ = offset; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::uint64_t> failFrom_;
};

// Bytes whose value tells their offset, so misplaced reads show.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return bytes;
}

}  // namespace refsdig::host::test
