// An image source for copying many small files one after another: a small
// read that begins at or a little after where the last one ended is
// answered from a window of the image read in one request, so that files
// laid out one after another cost a read per window, not a read each. Any
// other read goes to the image as it is, so scattered files cost no more
// than without the window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/image/image_source.h"

namespace refsdig::host {

class ReadWindow final : public ImageSource {
 public:
  static constexpr std::size_t kWindowBytes = 1 << 20;
  // Reads of this much or more need no window; a read this far past the
  // last one's end still counts as following it.
  static constexpr std::size_t kLargeRead = kWindowBytes / 4;
  static constexpr std::uint64_t kGap = 64 << 10;

  explicit ReadWindow(ImageSource& source);

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override;
  [[nodiscard]] std::uint64_t Size() const override { return source_.Size(); }
  [[nodiscard]] std::optional<std::uint32_t> NativeSectorSize() const override {
    return source_.NativeSectorSize();
  }
  [[nodiscard]] std::optional<int> Descriptor() const override { return source_.Descriptor(); }
  [[nodiscard]] std::string Kind() const override { return source_.Kind(); }

 private:
  // True when the window holds all of [offset, offset + length), or ends
  // with the image inside it.
  [[nodiscard]] bool Holds(std::uint64_t offset, std::size_t length) const;
  bool Fill(std::uint64_t offset);

  ImageSource& source_;
  std::unique_ptr<std::uint8_t[]> window_;  // none: every read goes to the image
  std::uint64_t start_ = 0;
  std::size_t held_ = 0;                  // bytes of the window read
  bool atImageEnd_ = false;               // the window's read was cut by the image end
  std::optional<std::uint64_t> lastEnd_;  // where the last read ended
};

}  // namespace refsdig::host
