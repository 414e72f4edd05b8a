/*
 * Shows a window of an image to the library as a device of equal sectors, and watches the bytes
 * that pass for boot sectors. ReadSectors checks the range, reads through ReadAround, which puts
 * zeros in place of what cannot be read and marks it, and then runs the boot sector looks over the
 * same buffer. The first boot sector found switches the search from every sector to whole MiB
 * offsets.
 */
#include "host/session/image_device.h"

#include <algorithm>
#include <limits>
#include <span>

#include "host/image/boot_sector_probe.h"

namespace refsdig::host {

ImageDevice::ImageDevice(ImageSource& source, const DeviceWindow& window)
    : source_(source), window_(window) {
  // Has to come before the sector count below, which divides by it.
  if (window_.sectorSize == 0) window_.sectorSize = kDefaultSectorSize;
  FileSystemType = window_.fileSystemType;
  const std::uint64_t size = source.Size();
  if (window_.byteOffset < size) {
    visibleBytes_ = size - window_.byteOffset;
    if (window_.byteLength && *window_.byteLength < visibleBytes_)
      visibleBytes_ = *window_.byteLength;
  }
  // A last partial sector is shown whole, its missing bytes read as zeros.
  std::uint64_t sectors =
      visibleBytes_ / window_.sectorSize + (visibleBytes_ % window_.sectorSize != 0);
  // Rounds up to whole feeds: 1000 sectors with 64 to a feed leave 40 over, so 24 are added to
  // make 1024. ReadSectors fills the added ones with zeros.
  if (window_.sectorsPerFeed != 0 && sectors % window_.sectorsPerFeed != 0)
    sectors += window_.sectorsPerFeed - sectors % window_.sectorsPerFeed;
  // The library takes the count as signed.
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  reportedSectors_ = sectors < limit ? sectors : limit;
}

namespace {

constexpr std::size_t kNameAt = 3;  // "ReFS", checked first: most sectors fail there
constexpr std::uint64_t kMiB = 1 << 20;

// The boot sector the 512 bytes at `sector` hold, if any.
std::optional<std::uint32_t> BootSectorSize(std::span<const std::uint8_t> sector) {
  // Reads without a length check; both callers make sure that a full boot sector's worth of bytes
  // remains.
  const std::uint8_t first = sector[kNameAt];
  if (first != 'R' && first != 'r') return std::nullopt;
  const BootSectorCheck check = CheckBootSector(sector.first(kBootSectorSize));
  if (!check.info || check.info->SectorsPerBlock() == 0) return std::nullopt;
  return check.info->bytesPerSector;
}

}  // namespace

void ImageDevice::Tell(const SeenBootSector& seen) {
  // A range read twice tells nothing new.
  if (!told_ || toldAt_.size() == kMaxToldBootSectors ||
      std::find(toldAt_.begin(), toldAt_.end(), seen.imageByte) != toldAt_.end())
    return;
  // Noted before the call, so that a read of the same place made from within it would not tell it
  // again.
  toldAt_.push_back(seen.imageByte);
  told_(seen);
}

void ImageDevice::LookForBootSector(std::span<const std::uint8_t> bytes, std::uint64_t imageByte) {
  // Steps to the next boundary counted from the start of the image, not of the buffer: at image
  // byte 1000, which is 488 into its sector, the look begins 24 bytes in, at 1024. An aligned
  // buffer gives 0.
  std::size_t at =
      static_cast<std::size_t>((kBootSectorSize - imageByte % kBootSectorSize) % kBootSectorSize);
  // The first test keeps the subtraction from wrapping when the boundary lies past the end of a
  // short buffer.
  for (; at <= bytes.size() && kBootSectorSize <= bytes.size() - at; at += kBootSectorSize) {
    if (const std::optional<std::uint32_t> size = BootSectorSize(bytes.subspan(at))) {
      firstBoot_ = SeenBootSector{imageByte + at, *size};
      Tell(*firstBoot_);
      return;
    }
  }
}

void ImageDevice::LookAtWholeMiB(std::span<const std::uint8_t> bytes, std::uint64_t imageByte) {
  // A buffer starting at 1.5 MiB is first looked at 524288 bytes in, at 2 MiB; one that holds no
  // whole MiB offset is passed over.
  std::size_t at = static_cast<std::size_t>((kMiB - imageByte % kMiB) % kMiB);
  for (; at <= bytes.size() && kBootSectorSize <= bytes.size() - at; at += kMiB) {
    // LookForBootSector has already told this one.
    if (firstBoot_ && imageByte + at == firstBoot_->imageByte) continue;
    if (const std::optional<std::uint32_t> size = BootSectorSize(bytes.subspan(at)))
      Tell(SeenBootSector{imageByte + at, *size});
  }
}

void ImageDevice::MarkUnreadable(ImageRange range) {
  unreadable_.Mark(range, ByteState::kUnreadable);
  NoteUnreadable(range.offset, range.length);
}

void ImageDevice::ReplayFailedRead(const std::vector<ImageRange>& ranges) {
  if (ranges.empty()) return;
  for (const ImageRange& range : ranges) MarkUnreadable(range);
  // One count however many ranges there are, just as ReadSectors counts a call once even if
  // several sectors in it failed.
  ++failedReads_;
}

bool ImageDevice::ReadAround(std::uint64_t offset, std::span<std::uint8_t> out) {
  // One try plus kReadRetries more for the whole range, before the slower way below.
  for (unsigned attempt = 0; attempt <= kReadRetries; ++attempt)
    if (ReadExactly(source_, offset, out)) return true;
  // Sector by sector, in the window's sectors: a bad one costs only itself.
  const std::uint64_t sector = window_.sectorSize;
  bool whole = true;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::uint64_t here = offset + at;
    // Sectors are counted from the window's start, which need not be a multiple of the sector size
    // in the image. Pieces end on those boundaries, so only the first and last can be short.
    const std::uint64_t intoSector = (here - window_.byteOffset) % sector;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - at, sector - intoSector));
    const std::span<std::uint8_t> piece = out.subspan(at, length);
    if (!ReadExactly(source_, here, piece)) {
      // Clears whatever the failed read may have left in the piece.
      std::fill(piece.begin(), piece.end(), std::uint8_t{0});
      MarkUnreadable({here, length});
      whole = false;
    }
    at += length;
  }
  return whole;
}

// Returns 1 when the buffer was filled, even if unreadable parts of it are zeros, and 0 when the
// request itself is refused. Failed reads therefore show in failedReads_ and the marks, not in the
// result.
std::int32_t ImageDevice::ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) {
  if (count == 0) return 1;
  if (!destination) return 0;
  // Written as a subtraction so that a huge count cannot overflow: of 100 sectors, 3 from sector
  // 98 are refused because only 2 are left.
  if (first > reportedSectors_ || count > reportedSectors_ - first) {
    ++readsPastEnd_;
    return 0;
  }
  const std::uint64_t size = window_.sectorSize;
  if (count > std::numeric_limits<std::size_t>::max() / size) return 0;
  if (first > std::numeric_limits<std::uint64_t>::max() / size) return 0;
  const auto bytes = static_cast<std::size_t>(count * size);
  std::span<std::uint8_t> out(static_cast<std::uint8_t*>(destination), bytes);
  const std::uint64_t start = first * size;
  std::size_t fromImage = 0;
  if (start < visibleBytes_) {
    const std::uint64_t left = visibleBytes_ - start;
    // With 1300 visible bytes and 512-byte sectors, sector 2 starts at 1024: 276 bytes come from
    // the image and the other 236 are zeros.
    fromImage = left < bytes ? static_cast<std::size_t>(left) : bytes;
    if (!ReadAround(window_.byteOffset + start, out.first(fromImage))) ++failedReads_;
    if (watch_) {
      const std::span<const std::uint8_t> read = out.first(fromImage);
      if (!firstBoot_) LookForBootSector(read, window_.byteOffset + start);
      // Tested after the look above, so the buffer that held the first boot sector is also
      // searched at its whole MiB offsets.
      if (firstBoot_ && told_ && toldAt_.size() < kMaxToldBootSectors)
        LookAtWholeMiB(read, window_.byteOffset + start);
    }
  }
  const std::span<std::uint8_t> beyond = out.subspan(fromImage);
  std::fill(beyond.begin(), beyond.end(), std::uint8_t{0});
  return 1;
}

}  // namespace refsdig::host
