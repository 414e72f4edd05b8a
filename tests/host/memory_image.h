// An image held in memory, with read errors on demand: past an offset, or
// in ranges that fail every time or only the first few times.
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
    ++reads_;
    if (failFrom_ && offset + out.size() > *failFrom_) return std::nullopt;
    bool failed = false;
    for (FailingRange& range : failing_) {
      const bool touches =
          offset < range.offset + range.length && range.offset < offset + out.size();
      if (!touches || range.times == 0) continue;
      if (range.times > 0) --range.times;
      failed = true;
    }
    if (failed) return std::nullopt;
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  [[nodiscard]] std::uint64_t Size() const override { return bytes_.size(); }
  [[nodiscard]] std::string Kind() const override { return "memory"; }

  // Reads reaching past `offset` fail.
  void FailFrom(std::uint64_t offset) { failFrom_ = offset; }
  // Reads touching [offset, offset + length) fail, as a bad sector's do:
  // the next `times` of them, or every one when `times` is negative.
  void FailRange(std::uint64_t offset, std::uint64_t length, int times = -1) {
    failing_.push_back({offset, length, times});
  }
  // Reads asked of the image so far, failed or not.
  [[nodiscard]] std::size_t Reads() const { return reads_; }

 private:
  struct FailingRange {
    std::uint64_t offset;
    std::uint64_t length;
    int times;
  };

  std::vector<std::uint8_t> bytes_;
  std::optional<std::uint64_t> failFrom_;
  std::vector<FailingRange> failing_;
  std::size_t reads_ = 0;
};

// Bytes whose value tells their offset, so misplaced reads show.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return bytes;
}

}  // namespace refsdig::host::test
