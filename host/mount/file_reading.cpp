#include "host/mount/file_reading.h"

#include <algorithm>
#include <limits>

#include "host/recovery/content_copy.h"

namespace refsdig::host {
namespace {
constexpr std::uint32_t kLargestSector = 64 << 10;

// The unit a failed read is split into, as a recovery splits it: what a
// container says when it is a sane sector, else the default.
std::uint32_t SectorBytesOf(const ImageSource& image) {
  const std::uint32_t native = image.NativeSectorSize().value_or(kDefaultSectorSize);
  const bool sane =
      native >= kDefaultSectorSize && native <= kLargestSector && (native & (native - 1)) == 0;
  return sane ? native : kDefaultSectorSize;
}
}  // namespace

FileReading::FileReading(ImageSource& image, const Item& item, const PartitionGeometry& geometry)
    : image_(image),
      size_(item.size),
      layout_(LayOut(item, geometry)),
      sectorBytes_(SectorBytesOf(image)) {}

std::uint64_t FileReading::StoredBytes() const {
  std::uint64_t stored = 0;
  for (const ByteRun& run : layout_.runs)
    if (run.imageOffset) stored += run.length;
  return stored;
}

std::size_t FileReading::ReadStored(std::uint64_t at, std::span<std::uint8_t> out) {
  // Bytes that would end past the top of the range lie past any image.
  if (out.size() > std::numeric_limits<std::uint64_t>::max() - at) return 0;
  for (unsigned attempt = 0; attempt <= kReadRetries; ++attempt)
    if (const std::optional<std::size_t> got = image_.ReadAt(at, out)) return *got;
  // Sector by sector, up to the first that fails.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t here = at + done;
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(out.size() - done, sectorBytes_ - here % sectorBytes_));
    const std::optional<std::size_t> got = image_.ReadAt(here, out.subspan(done, length));
    if (!got) break;
    done += *got;
    if (*got < length) break;
  }
  return done;
}

FileReading::Got FileReading::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  Got got;
  if (offset >= size_ || out.empty()) return got;
  const std::uint64_t end = offset + std::min<std::uint64_t>(out.size(), size_ - offset);
  // The run that holds `offset`: runs are in file order and do not overlap.
  auto run = std::upper_bound(layout_.runs.begin(), layout_.runs.end(), offset,
                              [](std::uint64_t at, const ByteRun& r) { return at < r.fileOffset; });
  if (run != layout_.runs.begin()) --run;
  std::uint64_t at = offset;
  for (; run != layout_.runs.end() && at < end; ++run) {
    if (at < run->fileOffset || at - run->fileOffset >= run->length) break;
    const std::uint64_t into = at - run->fileOffset;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(run->length - into, end - at));
    const std::span<std::uint8_t> part = out.subspan(got.bytes, want);
    std::size_t have = want;
    if (!run->imageOffset) {
      std::fill(part.begin(), part.end(), std::uint8_t{0});
    } else if (into > std::numeric_limits<std::uint64_t>::max() - *run->imageOffset) {
      have = 0;
    } else {
      have = ReadStored(*run->imageOffset + into, part);
    }
    got.bytes += have;
    at += have;
    if (have < want) break;
  }
  got.failed = got.bytes == 0;
  return got;
}

}  // namespace refsdig::host
