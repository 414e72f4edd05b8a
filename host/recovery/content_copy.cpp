#include "host/recovery/content_copy.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "host/image/read_map.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::uint32_t kLargestSector = 64 << 10;

// The chunk a file needs: its size up to kChunkBytes, left unfilled. A
// recovery of many small files would otherwise zero a megabyte for each,
// and the allocator would map and unmap it every time.
std::size_t ChunkBytesFor(const Item& item) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(item.size, 1, kChunkBytes));
}

// The unit a failed read is split into. What a container says is taken
// only when it is a sane sector: one too small would cost a read for every
// few bytes of a bad range.
std::uint32_t SectorBytesOf(const ImageSource& image) {
  const std::uint32_t native = image.NativeSectorSize().value_or(kDefaultSectorSize);
  const bool sane =
      native >= kDefaultSectorSize && native <= kLargestSector && (native & (native - 1)) == 0;
  return sane ? native : kDefaultSectorSize;
}

// The ranges of the file written as zeros, met in file order.
class UnreadableRanges {
 public:
  explicit UnreadableRanges(CopyResult& result) : result_(result) {}

  void Add(std::uint64_t fileOffset, std::uint64_t length) {
    const bool follows = result_.unreadableBytes != 0 && end_ == fileOffset;
    result_.unreadableBytes += length;
    if (follows) {
      // Once one range is left out every later one is: only a kept last
      // range grows.
      if (result_.unreadableLeftOut == 0) result_.unreadable.back().length += length;
    } else if (result_.unreadable.size() < kMaxUnreadableRanges) {
      result_.unreadable.push_back({fileOffset, length});
    } else {
      ++result_.unreadableLeftOut;
    }
    end_ = fileOffset + length;
  }

 private:
  CopyResult& result_;
  std::uint64_t end_ = 0;  // of the last range, kept or not
};

// Reads `part` from `offset`, at file offset `fileOffset`. A read that
// keeps failing is made again sector by sector, and the sectors that fail
// become zeros. Returns the bytes of `part` filled, fewer only where the
// image ends.
std::size_t ReadOrZero(ImageSource& image, std::uint64_t offset, std::span<std::uint8_t> part,
                       std::uint64_t fileOffset, std::uint32_t sector,
                       UnreadableRanges& unreadable) {
  for (unsigned attempt = 0; attempt <= kReadRetries; ++attempt)
    if (const std::optional<std::size_t> got = image.ReadAt(offset, part)) return *got;
  // Bytes that would end past the top of the range lie past any image.
  if (part.size() > std::numeric_limits<std::uint64_t>::max() - offset) return 0;
  std::size_t at = 0;
  while (at < part.size()) {
    const std::uint64_t here = offset + at;
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(part.size() - at, sector - here % sector));
    const std::span<std::uint8_t> piece = part.subspan(at, length);
    const std::optional<std::size_t> got = image.ReadAt(here, piece);
    if (!got) {
      std::fill(piece.begin(), piece.end(), std::uint8_t{0});
      unreadable.Add(fileOffset + at, length);
      NoteUnreadable(here, length);
      at += length;
      continue;
    }
    at += *got;
    if (*got < length) break;
  }
  return at;
}
}  // namespace

CopyResult CopyContent(ImageSource& image, const Item& item, const PartitionGeometry& geometry,
                       const ContentSink& sink) {
  CopyResult result;
  mkimage::Sha256 hash;
  const std::size_t chunkBytes = ChunkBytesFor(item);
  const std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[chunkBytes]);
  if (!chunk) {
    result.sha256 = hash.FinishHex();
    return result;
  }
  const std::uint32_t sector = SectorBytesOf(image);
  UnreadableRanges unreadable(result);
  const FileLayout layout = LayOut(item, geometry);
  bool stopped = false;
  for (const ByteRun& run : layout.runs) {
    std::uint64_t done = 0;
    while (done < run.length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, run.length - done));
      const std::span<std::uint8_t> part(chunk.get(), want);
      std::size_t got = want;
      if (run.imageOffset) {
        // A run placed at the very top of the range must not wrap round to
        // the start of the image.
        if (done > std::numeric_limits<std::uint64_t>::max() - *run.imageOffset) {
          got = 0;
        } else {
          got = ReadOrZero(image, *run.imageOffset + done, part, run.fileOffset + done, sector,
                           unreadable);
        }
      } else {
        std::fill(part.begin(), part.end(), std::uint8_t{0});
      }
      if (got > 0) {
        const std::span<const std::uint8_t> have(chunk.get(), got);
        if (!sink(have)) {
          result.sinkFailed = true;
          stopped = true;
          break;
        }
        hash.Update(have);
        result.written += got;
        done += got;
      }
      if (got < want) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
  }
  result.complete = !stopped && result.written == item.size;
  result.sha256 = hash.FinishHex();
  return result;
}

}  // namespace refsdig::host
