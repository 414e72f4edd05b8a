/*
 * Serves small reads that follow one another from a buffer filled by one larger read. ReadAt fills
 * it only when a read begins at most 64 KiB past the last one's end; large, scattered or failed
 * cases go straight to the source. The window and the last end change with each read, so calls
 * must not overlap.
 */
#include "host/image/read_window.h"

#include <algorithm>
#include <new>

namespace refsdig::host {

ReadWindow::ReadWindow(ImageSource& source)
    : source_(source), window_(new (std::nothrow) std::uint8_t[kWindowBytes]) {}

bool ReadWindow::Holds(std::uint64_t offset, std::size_t length) const {
  if (held_ == 0 || offset < start_ || offset - start_ > held_) return false;
  const std::uint64_t left = held_ - (offset - start_);
  return length <= left || atImageEnd_;
}

bool ReadWindow::Fill(std::uint64_t offset) {
  // Emptied first, because a failed read may have overwritten part of the buffer.
  held_ = 0;
  const std::optional<std::size_t> got = source_.ReadAt(offset, {window_.get(), kWindowBytes});
  if (!got) return false;
  start_ = offset;
  held_ = *got;
  atImageEnd_ = *got < kWindowBytes;
  return true;
}

std::optional<std::size_t> ReadWindow::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::optional<std::uint64_t> last = lastEnd_;
  // Cleared until this read succeeds, so a read after a failed one does not count as following.
  lastEnd_.reset();
  if (!window_ || out.size() >= kLargeRead) {
    const std::optional<std::size_t> got = source_.ReadAt(offset, out);
    if (got) lastEnd_ = offset + *got;
    return got;
  }
  if (!Holds(offset, out.size())) {
    const bool follows = last && offset >= *last && offset - *last <= kGap;
    // A window whose read fails may fail only for bytes not asked for: the
    // read asked for is made as it is.
    if (!follows || !Fill(offset) || !Holds(offset, out.size())) {
      const std::optional<std::size_t> got = source_.ReadAt(offset, out);
      if (got) lastEnd_ = offset + *got;
      return got;
    }
  }
  const std::size_t from = static_cast<std::size_t>(offset - start_);
  const std::size_t count = std::min(out.size(), held_ - from);
  std::copy_n(window_.get() + from, count, out.begin());
  lastEnd_ = offset + count;
  return count;
}

}  // namespace refsdig::host
