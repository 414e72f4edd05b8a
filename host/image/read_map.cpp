/*
 * Records which byte ranges of the image were read or failed, as sorted spans that do not overlap.
 * A source wrapped by WithReadMapping passes each read on and marks its outcome in the
 * process-wide log, which takes a lock around its ReadMap. ReadMap::Mark lays the touched spans
 * out anew, and the higher state wins wherever old and new overlap.
 */
#include "host/image/read_map.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace refsdig::host {

// Builds the replacement pieces first and changes the map only once they are known to fit. With
// [0, 100) read, marking [50, 150) failed keeps [0, 100) read and adds [100, 150) failed.
void ReadMap::Mark(ImageRange range, ByteState state) {
  if (range.length == 0 || state == ByteState::kUntried) return;
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t begin = range.offset;
  // A range that would run past the largest 64-bit value is cut there instead of wrapping round.
  const std::uint64_t end = range.length > kTop - begin ? kTop : begin + range.length;
  if (begin == end) return;

  // The spans that touch [begin, end), with the neighbours that end or
  // begin right at it, are laid out again as pieces.
  auto first = spans_.upper_bound(begin);
  // Spans do not overlap, so at most two lie before `begin` and reach it:
  // one over it and one that ends where that one begins.
  while (first != spans_.begin() && std::prev(first)->second.end >= begin) --first;
  auto last = first;
  std::vector<StateRange> pieces;
  const auto add = [&pieces](std::uint64_t from, std::uint64_t to, ByteState s) {
    if (from >= to) return;
    if (!pieces.empty() && pieces.back().state == s &&
        pieces.back().offset + pieces.back().length == from) {
      pieces.back().length += to - from;
      return;
    }
    pieces.push_back({from, to - from, s});
  };
  // The first byte of the range that no piece covers yet. Gaps between spans are filled from here
  // with the new state.
  std::uint64_t cursor = begin;
  std::size_t taken = 0;
  for (; last != spans_.end() && last->first <= end; ++last, ++taken) {
    const std::uint64_t from = last->first;
    const Span& span = last->second;
    if (from < begin) add(from, begin, span.state);
    add(cursor, std::max(cursor, from), state);
    const std::uint64_t inFrom = std::max(from, begin);
    const std::uint64_t inTo = std::min(span.end, end);
    add(inFrom, inTo, std::max(span.state, state));
    if (span.end > end) add(end, span.end, span.state);
    cursor = std::max(cursor, inTo);
  }
  add(cursor, end, state);
  // Ranges read leave a quarter of the room to failures, which matter more.
  const std::size_t bound = state == ByteState::kRead ? maxRanges_ - maxRanges_ / 4 : maxRanges_;
  // A mark that does not raise the number of spans is accepted even at the bound. Otherwise the
  // whole range is dropped, with the map unchanged, and counted once whatever its length.
  const std::size_t after = spans_.size() - taken + pieces.size();
  if (pieces.size() > taken && after > bound) {
    ++leftOut_;
    return;
  }
  // The old spans must go first: a piece can begin at the same offset as one of them, and emplace
  // would not replace it.
  spans_.erase(first, last);
  for (const StateRange& piece : pieces)
    spans_.emplace(piece.offset, Span{piece.offset + piece.length, piece.state});
}

std::vector<StateRange> ReadMap::Ranges() const {
  std::vector<StateRange> out;
  out.reserve(spans_.size());
  for (const auto& [offset, span] : spans_) out.push_back({offset, span.end - offset, span.state});
  return out;
}

std::vector<ImageRange> ReadMap::RangesIn(ByteState state) const {
  std::vector<ImageRange> out;
  for (const auto& [offset, span] : spans_) {
    if (span.state == state) out.push_back({offset, span.end - offset});
  }
  return out;
}

void ImageReadLog::Mark(ImageRange range, ByteState state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  map_.Mark(range, state);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on marking.
std::vector<StateRange> ImageReadLog::Ranges() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return map_.Ranges();
}

std::uint64_t ImageReadLog::LeftOut() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return map_.LeftOut();
}

ImageReadLog& ProcessReadLog() {
  static ImageReadLog log;
  return log;
}

namespace {

class MappedImage final : public ImageSource {
 public:
  explicit MappedImage(std::unique_ptr<ImageSource> source) : source_(std::move(source)) {}

  // A failure marks the whole range asked for, since the failing byte is not known. A success
  // marks only the bytes returned; at the image end that may be none, which Mark ignores.
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    const std::optional<std::size_t> got = source_->ReadAt(offset, out);
    if (!got)
      ProcessReadLog().Mark({offset, out.size()}, ByteState::kFailed);
    else
      ProcessReadLog().Mark({offset, *got}, ByteState::kRead);
    return got;
  }
  [[nodiscard]] std::uint64_t Size() const override { return source_->Size(); }
  [[nodiscard]] std::optional<std::uint32_t> NativeSectorSize() const override {
    return source_->NativeSectorSize();
  }
  [[nodiscard]] std::optional<int> Descriptor() const override { return source_->Descriptor(); }
  [[nodiscard]] std::string Kind() const override { return source_->Kind(); }

 private:
  std::unique_ptr<ImageSource> source_;
};

}  // namespace

std::unique_ptr<ImageSource> WithReadMapping(std::unique_ptr<ImageSource> source) {
  if (!source) return source;
  return std::make_unique<MappedImage>(std::move(source));
}

}  // namespace refsdig::host
