// Split raw images: NAME.001, NAME.002, ... read as one image, found from the
// first segment by counting up until no further segment follows. The
// programs that split images give every segment but the last the first's
// size; a segment that is missing or cut short would then move every byte
// after it to the wrong place, so its missing bytes keep their place and
// are unreadable instead.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "host/image/image_source.h"
#include "host/image/raw_file.h"
#include "host/image/split_names.h"

namespace refsdig::host {
namespace {

// Segments are opened as they are read, a few at a time: a disk split into
// thousands of segments must not need thousands of open files.
class SplitImage final : public ImageSource {
 public:
  // A segment of `span` bytes in the image, of which the file holds the
  // first `present` (none when the file is missing).
  void Add(std::string path, std::uint64_t span, std::uint64_t present) {
    starts_.push_back(size_);
    size_ += span;
    segments_.push_back({std::move(path), span, present});
  }

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size() && offset < size_) {
      // The last segment that starts at or before the offset holds it.
      const auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
      const std::size_t index = static_cast<std::size_t>(next - starts_.begin()) - 1;
      const std::uint64_t inSegment = offset - starts_[index];
      // What stat said when the image was opened bounds the segment; the
      // bytes it lacks cannot be read.
      if (inSegment >= segments_[index].present) return std::nullopt;
      RawFile* segment = Segment(index);
      if (!segment) return std::nullopt;
      const std::uint64_t left = segments_[index].present - inSegment;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size() - done));
      const std::optional<std::size_t> got = segment->ReadAt(inSegment, out.subspan(done, want));
      if (!got) return std::nullopt;
      done += *got;
      offset += *got;
      if (*got < want) break;  // a segment shrank: the image ends here
    }
    return done;
  }
  [[nodiscard]] std::uint64_t Size() const override { return size_; }
  [[nodiscard]] std::string Kind() const override { return "split"; }

 private:
  static constexpr std::size_t kOpenSegments = 4;

  struct SegmentInfo {
    std::string path;
    std::uint64_t span = 0;     // bytes of the image it stands for
    std::uint64_t present = 0;  // of those, what its file holds
  };

  RawFile* Segment(std::size_t index) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first != index) continue;
      // Most recently used first.
      std::rotate(open_.begin(), it, it + 1);
      return &open_.front().second;
    }
    std::string ignored;
    std::optional<RawFile> file = RawFile::Open(segments_[index].path, ignored);
    if (!file) return nullptr;
    if (open_.size() == kOpenSegments) open_.pop_back();
    open_.insert(open_.begin(), {index, std::move(*file)});
    return &open_.front().second;
  }

  std::vector<SegmentInfo> segments_;
  std::vector<std::uint64_t> starts_;  // image offset of each segment's first byte
  std::uint64_t size_ = 0;
  std::vector<std::pair<std::size_t, RawFile>> open_;
};

// How many numbers past a missing segment are looked at for one that
// follows it: a set is split in order, and a hole is a lost file or two.
constexpr std::uint64_t kGapLookahead = 8;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

OpenedImage OpenSplitImage(const std::string& firstSegment) {
  OpenedImage opened;
  const std::optional<SplitName> name = ParseSplitName(firstSegment);
  if (!name) {
    opened.error = firstSegment + ": not the name of a split image segment";
    return opened;
  }
  // The segments there, and where the set has holes: a missing segment is
  // one with a later one behind it, looked for a few numbers ahead.
  struct Found {
    std::string path;
    std::uint64_t size = 0;
    bool missing = false;
  };
  std::vector<Found> found;
  std::uint64_t number = name->number;
  while (number <= name->LastNumber()) {
    const std::string path = name->SegmentPath(number);
    if (number == name->number || Exists(path)) {
      std::optional<RawFile> segment = RawFile::Open(path, opened.error);
      if (!segment) return opened;
      found.push_back({path, segment->Size(), false});
      ++number;
      continue;
    }
    std::uint64_t next = number + 1;
    while (next <= name->LastNumber() && next - number <= kGapLookahead &&
           !Exists(name->SegmentPath(next)))
      ++next;
    if (next > name->LastNumber() || next - number > kGapLookahead) break;
    for (; number < next; ++number) found.push_back({name->SegmentPath(number), 0, true});
  }
  const std::uint64_t segmentBytes = found.front().size;
  auto image = std::make_unique<SplitImage>();
  // A set whose segments before the last are all the first's size, or
  // smaller where one was cut, is placed by the first's size. One with a
  // larger segment among them was split unevenly on purpose: its segments
  // follow each other as they are, and a hole in it cannot be placed.
  const bool uneven =
      std::any_of(found.begin(), found.end() - 1,
                  [segmentBytes](const Found& segment) { return segment.size > segmentBytes; });
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& segment = found[i];
    const bool last = i + 1 == found.size();
    if (uneven && segment.missing) {
      opened.warnings.push_back(fmt::format(
          "{} is missing from the split image, whose segments differ in size, so nothing after "
          "it can be placed: the image ends where it would begin",
          segment.path));
      break;
    }
    if (last || uneven) {
      image->Add(segment.path, segment.size, segment.size);
      continue;
    }
    if (segment.missing)
      opened.warnings.push_back(
          fmt::format("{} is missing from the split image: its {} bytes cannot be read",
                      segment.path, segmentBytes));
    else if (segment.size < segmentBytes)
      opened.warnings.push_back(fmt::format(
          "{} holds {} bytes where the segments before the last hold {}: the {} it lacks cannot "
          "be read",
          segment.path, segment.size, segmentBytes, segmentBytes - segment.size));
    image->Add(segment.path, segmentBytes, segment.size);
  }
  opened.source = std::move(image);
  return opened;
}

}  // namespace refsdig::host
