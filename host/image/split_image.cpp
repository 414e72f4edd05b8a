// Split raw images: NAME.001, NAME.002, ... read as one image, found from the
// first segment by counting up until a segment is missing.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "host/image/image_source.h"
#include "host/image/raw_file.h"
#include "host/image/split_names.h"

namespace refsdig::host {
namespace {

// Segments are opened as they are read, a few at a time: a disk split into
// thousands of segments must not need thousands of open files.
class SplitImage final : public ImageSource {
 public:
  void Add(std::string path, std::uint64_t size) {
    starts_.push_back(size_);
    size_ += size;
    segments_.push_back({std::move(path), size});
  }

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size() && offset < size_) {
      // The last segment that starts at or before the offset holds it.
      const auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
      const std::size_t index = static_cast<std::size_t>(next - starts_.begin()) - 1;
      RawFile* segment = Segment(index);
      if (!segment) return std::nullopt;
      const std::uint64_t inSegment = offset - starts_[index];
      // What stat said when the image was opened bounds the segment.
      const std::uint64_t left = segments_[index].size - inSegment;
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
    std::uint64_t size = 0;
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
  auto image = std::make_unique<SplitImage>();
  for (std::uint64_t number = name->number; number <= name->LastNumber(); ++number) {
    const std::string path = name->SegmentPath(number);
    if (number != name->number && !Exists(path)) break;
    std::optional<RawFile> segment = RawFile::Open(path, opened.error);
    if (!segment) return opened;
    image->Add(path, segment->Size());
  }
  opened.source = std::move(image);
  return opened;
}

}  // namespace refsdig::host
